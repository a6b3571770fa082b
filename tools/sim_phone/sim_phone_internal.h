// The simulated phone's insides, shared by its source files: TLS and
// certificates (sim_tls.cpp), a connection and its framing
// (sim_connection.cpp), request parsing (sim_request.cpp), accepting and
// dispatching (sim_phone.cpp). Endpoints and the tests that drive the
// phone use sim_phone.h; only the phone's own tests look in here.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/openssl_util.h"
#include "platform/fd.h"
#include "sim_phone.h"

namespace velquora::sim {

// ---------------------------------------------------------------- shared state

struct SimPhone::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<int, std::string>, Handler> handlers;
  std::map<std::pair<int, std::string>, std::shared_ptr<ReplyLatch>> latches;
  std::vector<Request> requests;
  std::vector<ConnectionRecord> connections;
  std::atomic<bool> stopping{false};
  // Readable once the phone stops: ends every wait on a socket.
  platform::Fd stop_fd;
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
  unsigned char ticket_keys[80] = {};
  std::uint64_t next_connection = 0;

  void update(std::uint64_t id, const std::function<void(ConnectionRecord&)>& fn);
};

struct SimPhone::Port {
  int number = 0;
  platform::Fd listen_fd;
  std::mutex mutex;  // mode, ctx, workers
  PortMode mode = PortMode::tls;
  std::shared_ptr<SSL_CTX> ctx;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::thread acceptor;
};

// ---------------------------------------------------------------- TLS and certificates

// A server context presenting the certificate; all contexts of one phone
// share its session-ticket keys.
std::shared_ptr<SSL_CTX> make_server_ctx(const Certificate& certificate, const unsigned char (&ticket_keys)[80]);

// ---------------------------------------------------------------- connection I/O

// One accepted connection's socket and, on a TLS port, its TLS state. Waits
// end when the phone stops.
struct Connection::Io {
  Io(platform::Fd socket, int stop_fd) : fd(std::move(socket)), stop_fd(stop_fd) {}
  // Sends close_notify unless the connection broke, then closes.
  ~Io();
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  // The server side of the handshake; false when it fails or the phone stops.
  bool accept_tls(SSL_CTX* ctx);
  // Waits for the socket; false when the phone stops.
  bool wait(short events);
  // > 0 bytes read; 0 the peer is gone (or the phone stops).
  std::size_t read_some(char* buf, std::size_t n);
  bool write_all(const char* p, std::size_t n);

  platform::Fd fd;
  link::detail::SslPtr ssl;
  int stop_fd = -1;
  bool broken = false;
};

// ---------------------------------------------------------------- requests

// A request head (request line and header lines, without the blank line
// that ends it) taken apart; the query is decoded. Nothing for a request
// line without method, target and version. port and connection_id are the
// caller's.
std::optional<Request> parse_request_head(std::string_view head);

// A Content-Length value: decimal digits only, no sign, no blanks, no
// overflow.
std::optional<std::size_t> parse_content_length(std::string_view text);

// Reads the requests of one connection in turn.
class RequestReader {
 public:
  enum class Outcome { request, closed, too_large, bad_request };

  explicit RequestReader(Connection::Io& io) : io_(io) {}

  // Reads more bytes into the buffer; false when the peer is gone.
  bool fill();
  // The bytes read but not yet taken.
  std::string_view buffered() const { return in_; }
  // The next request: its head parsed, a body (requests carry none) read
  // and dropped.
  Outcome next(Request& request);

 private:
  Connection::Io& io_;
  std::string in_;
};

// Largest request head taken.
inline constexpr std::size_t max_request_head = 64 * 1024;

}  // namespace velquora::sim
