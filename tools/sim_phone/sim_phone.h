// A simulated Velquora phone for tests and manual runs: HTTPS on ports 8080
// and 8081 of one loopback address, with a fresh self-signed certificate.
//
// Each endpoint is a handler:
//
//   phone.set_handler(8081, "/control/state", [](const Request& req, Connection& c) {
//     c.reply(200, R"({"ok":true})", "application/json");
//   });
//
// A handler runs on the connection's own thread and may take its time:
//   c.send_head(200, {{"Content-Type", "multipart/x-mixed-replace; boundary=frame"}}, Framing::close);
//   while (c.write(part) && c.sleep(1.0 / 30)) {}
// Framing::content_length needs the length up front; Framing::chunked sends
// each write() as one chunk; Framing::close ends the body by closing the
// connection. write() and sleep() return false once the client is gone or
// the phone is stopping, so endless handlers end by themselves. When a
// handler returns, an unfinished body is ended (chunked) or the connection
// dropped (a short Content-Length body); a handler that sent nothing gets a
// 500. hold() answers never; close() drops the connection at once.
//
// Every request is recorded (port, path, raw and parsed query, headers), and
// every accepted connection records whether any HTTP byte arrived on it, so
// tests can show that nothing reached a phone with the wrong certificate.
//
// Unknown paths get 404. Ports run keep-alive HTTP/1.1.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace velquora::sim {

using NameValues = std::vector<std::pair<std::string, std::string>>;

inline constexpr int stream_port = 8080;
inline constexpr int control_port = 8081;

struct Certificate {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::vector<unsigned char> der;
  std::string fingerprint;  // SHA-256 of der, 64 lowercase hex digits

  // A new EC P-256 key and a self-signed certificate for it.
  static Certificate generate(const std::string& common_name = "Velquora SimPhone");
};

struct Request {
  int port = 0;
  std::uint64_t connection_id = 0;
  std::string method, target, path, raw_query, version;
  NameValues query;  // decoded, '+' as blank
  NameValues headers;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(std::string_view name) const;
};

struct ConnectionRecord {
  std::uint64_t id = 0;
  int port = 0;
  bool tls_established = false;  // the handshake completed (always false in plain mode)
  bool http_bytes = false;       // any byte arrived after the handshake
  int requests = 0;
};

enum class Framing { content_length, chunked, close };

class Connection;

// Holds the replies of one endpoint while a test needs "a reply not yet
// sent" to last: each reply waits before its head goes out until release(),
// the phone stops, or its client hangs up. The handler has run up to its
// reply by then (the request is recorded, the endpoint's books updated).
//
//   auto latch = phone.hold_replies(8081, "/type");
//   ... latch->wait_held(1, 5.0); change things while the reply waits ...
//   latch->release();
class ReplyLatch {
 public:
  // Lets every waiting and every later reply go.
  void release();
  bool released() const;
  // Replies waiting now.
  std::size_t held() const;
  // Replies that came to the latch so far, released or not.
  std::size_t reached() const;
  // Held replies whose client hung up while they waited (they wait no more).
  std::size_t abandoned() const;
  // Waits until at least n replies are waiting; returns whether they are.
  bool wait_held(std::size_t n, double timeout_sec) const;
  // Waits until at least n waiting replies lost their client.
  bool wait_abandoned(std::size_t n, double timeout_sec) const;
  // For each abandoned reply, in order: how long it waited before its
  // client hung up, in seconds.
  std::vector<double> abandoned_after_sec() const;

  // For the connection: returns once the reply may go.
  void pass(Connection& c);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
  std::size_t held_ = 0, reached_ = 0, abandoned_ = 0;
  std::vector<double> abandoned_after_sec_;
};

class Connection {
 public:
  struct Io;
  Connection(Io& io, int port, std::uint64_t id, const std::atomic<bool>& stopping, std::mutex& sleep_mutex,
             std::condition_variable& sleep_cv);

  // Status line and headers (Content-Length / Transfer-Encoding / Connection
  // are added from framing). Returns false when the client is gone.
  bool send_head(int status, const NameValues& headers = {}, Framing framing = Framing::content_length,
                 std::size_t content_length = 0);
  // Body bytes; in chunked framing one chunk per call.
  bool write(std::string_view bytes);
  // Ends the body: the chunked terminator, or the close of a close-framed body.
  bool end();
  // Writes are unbuffered; kept for handlers that want to say so.
  bool flush() { return alive(); }
  // Waits; false when the phone is stopping.
  bool sleep(double seconds);
  // Drops the connection now (a broken body, a vanished phone).
  void close();
  // Ends the connection in order: TLS close_notify first, then the socket.
  // A body cut short this way looks complete to a careless client.
  void close_clean();
  // Never answers: waits until the client goes or the phone stops.
  void hold();
  // A whole reply with Content-Length framing.
  bool reply(int status, std::string_view body, const std::string& content_type = "text/plain; charset=utf-8",
             const NameValues& extra_headers = {});

  bool alive() const;
  // The client shut its side of the connection (seen without reading).
  bool client_hung_up() const;
  bool stopping() const { return stopping_; }
  int port() const { return port_; }
  std::uint64_t id() const { return id_; }

  // For the server loop.
  bool head_sent() const { return head_sent_; }
  bool keep_alive() const { return keep_alive_ && !closed_ && body_complete(); }
  bool body_complete() const;
  void finish();
  void reset_for_next(bool client_wants_close);
  // The next head waits at this latch first.
  void hold_reply_at(std::shared_ptr<ReplyLatch> latch) { latch_ = std::move(latch); }

 private:
  Io& io_;
  int port_;
  std::uint64_t id_;
  const std::atomic<bool>& stopping_;
  std::mutex& sleep_mutex_;
  std::condition_variable& sleep_cv_;
  bool head_sent_ = false;
  bool closed_ = false;
  bool ended_ = false;
  bool keep_alive_ = true;
  Framing framing_ = Framing::content_length;
  std::size_t declared_ = 0, written_ = 0;
  std::shared_ptr<ReplyLatch> latch_;
};

using Handler = std::function<void(const Request&, Connection&)>;

enum class PortMode {
  tls,        // HTTPS with the port's certificate
  plain_tcp,  // plain HTTP, no TLS at all (a TLS client sees a wrong version number)
};

// A scripted reply for the common cases; make_handler turns it into a handler.
struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  NameValues headers{};
  Framing framing = Framing::content_length;
  double delay_sec = 0;  // before the head
  bool stall = false;    // never answer
  // Close the connection after this many body bytes (the head still
  // announces the whole length).
  std::optional<std::size_t> close_after_bytes{};
  // Send the body in pieces of this size with a pause between them.
  std::size_t trickle_bytes = 0;
  double trickle_interval_sec = 0;
};
Handler make_handler(Reply reply);

class SimPhone {
 public:
  // An empty address picks a fresh loopback address (unique_loopback_address)
  // whose ports 8080 and 8081 are free. Throws when it cannot listen.
  explicit SimPhone(std::string address = "");
  ~SimPhone();
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  const std::string& address() const { return address_; }
  // "https://<address>:<port>"
  std::string base_url(int port) const;
  // The phone's own certificate (both ports unless replaced).
  const Certificate& certificate() const { return certificate_; }

  void set_handler(int port, const std::string& path, Handler handler);
  void set_reply(int port, const std::string& path, Reply reply) {
    set_handler(port, path, make_handler(std::move(reply)));
  }
  // Presents another certificate on that port from the next connection on.
  // Both certificates share the phone's session-ticket key, so a client that
  // resumed sessions would skip the certificate on the second one.
  void set_certificate(int port, const Certificate& certificate);
  void set_mode(int port, PortMode mode);
  // Holds the replies of that endpoint from now on until the latch is
  // released (see ReplyLatch). While an earlier latch of the endpoint is not
  // released, returns that one.
  std::shared_ptr<ReplyLatch> hold_replies(int port, const std::string& path);

  std::vector<Request> requests() const;
  std::vector<Request> requests(int port, std::string_view path) const;
  std::vector<ConnectionRecord> connections(int port = 0) const;
  // Waits until at least n requests were recorded; returns whether they were.
  bool wait_for_requests(std::size_t n, double timeout_sec) const;
  void clear_records();

  struct Port;
  struct Shared;

 private:
  void accept_loop(Port& port);
  void serve(Port& port, platform::Fd socket, std::uint64_t id);
  // Records the request and finds its handler (none: 404).
  Handler record_request(const Request& req);

  std::string address_;
  Certificate certificate_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<Port>> ports_;
};

// 127.a.b.c derived from the process id and a counter, distinct for each call
// in this process and between processes; never 127.0.0.1.
std::string unique_loopback_address();
// Six random decimal digits.
std::string random_session_pin();

}  // namespace velquora::sim
