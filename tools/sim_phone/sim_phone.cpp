// The simulated phone: its ports, the accepting of connections and the
// dispatch of their requests to the endpoints' handlers.
#include "sim_phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "link/tls_identity.h"
#include "sim_phone_internal.h"
#include "text/ascii.h"

namespace velquora::sim {

// Applies fn to the record with this id, if clear_records() has not removed it, and wakes the
// waiters on changed.
void SimPhone::Shared::update(std::uint64_t id, const std::function<void(ConnectionRecord&)>& fn) {
  std::lock_guard lock(mutex);
  for (auto& r : connections)
    if (r.id == id) fn(r);
  changed.notify_all();
}

namespace {

// Opens a non-blocking IPv4 listener. On failure it returns an empty Fd and leaves the reason in
// error.
platform::Fd listen_on(const std::string& address, int port, std::string& error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return {};
  }
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::strerror(errno);
    return {};
  }
  // SO_REUSEADDR lets a new phone bind a port whose old connections still linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 64) != 0) {
    error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return {};
  }
  return fd;
}

}  // namespace

SimPhone::SimPhone(std::string address) : certificate_(Certificate::generate()), shared_(std::make_shared<Shared>()) {
  link::init_process();
  // Every server context, including those that set_certificate makes later, is built from these
  // same ticket keys.
  RAND_bytes(shared_->ticket_keys, sizeof shared_->ticket_keys);
  shared_->stop_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!shared_->stop_fd) throw std::runtime_error("sim phone: eventfd failed");

  // An empty address means picking a fresh loopback address, with up to 32 tries; a given address
  // gets one try. Both ports must bind on the same address; otherwise the listener that did open
  // is closed with fds.
  const bool pick = address.empty();
  std::string error;
  for (int attempt = 0; attempt < 32; ++attempt) {
    address_ = pick ? unique_loopback_address() : address;
    platform::Fd fds[2] = {listen_on(address_, stream_port, error), {}};
    if (fds[0]) fds[1] = listen_on(address_, control_port, error);
    if (fds[0] && fds[1]) {
      for (int i = 0; i < 2; ++i) {
        auto p = std::make_unique<Port>();
        p->number = i == 0 ? stream_port : control_port;
        p->listen_fd = std::move(fds[i]);
        p->ctx = make_server_ctx(certificate_, shared_->ticket_keys);
        ports_.push_back(std::move(p));
      }
      break;
    }
    if (!pick) break;
  }
  if (ports_.empty()) throw std::runtime_error("sim phone: cannot listen: " + error);
  for (auto& p : ports_) {
    Port* raw = p.get();
    // raw stays valid because each Port lives in its own unique_ptr until destruction.
    p->acceptor = std::thread([this, raw] { accept_loop(*raw); });
  }
}

SimPhone::~SimPhone() {
  // stopping is set before the eventfd write, so a loop woken by that write also sees the flag.
  shared_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(shared_->stop_fd.get(), &one, sizeof one);
  {
    // Notifying under sleep_mutex stops a sleeper that has checked stopping but not yet waited
    // from missing the wake-up.
    std::lock_guard lock(shared_->sleep_mutex);
    shared_->sleep_cv.notify_all();
  }
  for (auto& p : ports_) {
    // The acceptor is joined first, so no new workers appear. The workers are moved out under the
    // lock and joined without it.
    if (p->acceptor.joinable()) p->acceptor.join();
    std::vector<Port::Worker> workers;
    {
      std::lock_guard lock(p->mutex);
      workers.swap(p->workers);
    }
    for (auto& w2 : workers) w2.thread.join();
  }
}

std::string SimPhone::base_url(int port) const {
  return "https://" + address_ + ":" + std::to_string(port);
}

// Replaces any earlier handler. A request already dispatched keeps the copy that record_request()
// handed it.
void SimPhone::set_handler(int port, const std::string& path, Handler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->handlers[{port, path}] = std::move(handler);
}

// Reaches only connections accepted afterwards, since serve() reads the context once at its start;
// set_mode works the same way.
void SimPhone::set_certificate(int port, const Certificate& certificate) {
  for (auto& p : ports_) {
    if (p->number != port) continue;
    auto ctx = make_server_ctx(certificate, shared_->ticket_keys);
    std::lock_guard lock(p->mutex);
    p->ctx = std::move(ctx);
  }
}

void SimPhone::set_mode(int port, PortMode mode) {
  for (auto& p : ports_) {
    if (p->number != port) continue;
    std::lock_guard lock(p->mutex);
    p->mode = mode;
  }
}

std::vector<Request> SimPhone::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::vector<Request> SimPhone::requests(int port, std::string_view path) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<Request> out;
  for (const auto& r : shared_->requests)
    if (r.port == port && r.path == path) out.push_back(r);
  return out;
}

// Port 0 selects every connection.
std::vector<ConnectionRecord> SimPhone::connections(int port) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<ConnectionRecord> out;
  for (const auto& c : shared_->connections)
    if (port == 0 || c.port == port) out.push_back(c);
  return out;
}

bool SimPhone::wait_for_requests(std::size_t n, double timeout_sec) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                                   [&] { return shared_->requests.size() >= n; });
}

// next_connection is not reset, so later connection ids never repeat earlier ones.
void SimPhone::clear_records() {
  std::lock_guard lock(shared_->mutex);
  shared_->requests.clear();
  shared_->connections.clear();
}

void SimPhone::accept_loop(Port& port) {
  for (;;) {
    pollfd p[2] = {{port.listen_fd.get(), POLLIN, 0}, {shared_->stop_fd.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop check comes before accept, so a connection pending at shutdown is left unaccepted.
    if (p[1].revents || shared_->stopping) return;
    platform::Fd socket(::accept4(port.listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) continue;
    // TCP_NODELAY sends small replies at once instead of holding them back to coalesce.
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id;
    {
      std::lock_guard lock(shared_->mutex);
      // The record exists before its worker starts, so that worker's update() calls find it unless
      // clear_records() runs in between.
      id = ++shared_->next_connection;
      ConnectionRecord rec;
      rec.id = id;
      rec.port = port.number;
      shared_->connections.push_back(rec);
      shared_->changed.notify_all();
    }
    std::lock_guard lock(port.mutex);
    // Finished workers are joined and dropped here, so the list holds mostly live connections.
    std::erase_if(port.workers, [](Port::Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // port is captured by reference; it stays in ports_ until the destructor, which joins this
    // thread first.
    port.workers.push_back({std::thread([this, &port, socket = std::move(socket), id, done]() mutable {
                              serve(port, std::move(socket), id);
                              *done = true;
                            }),
                            done});
  }
}

void SimPhone::serve(Port& port, platform::Fd socket, std::uint64_t id) {
  PortMode mode;
  std::shared_ptr<SSL_CTX> ctx;
  {
    std::lock_guard lock(port.mutex);
    mode = port.mode;
    ctx = port.ctx;
  }
  Connection::Io io(std::move(socket), shared_->stop_fd.get());
  if (mode == PortMode::tls) {
    if (!io.accept_tls(ctx.get())) return;
    shared_->update(id, [](ConnectionRecord& r) { r.tls_established = true; });
  }

  RequestReader reader(io);
  // Waits for the first request bytes. A client that sends none, like a failed handshake above,
  // ends the connection with no reply.
  if (!reader.fill()) return;
  shared_->update(id, [](ConnectionRecord& r) { r.http_bytes = true; });
  // A plain port that receives a TLS ClientHello answers like any HTTP
  // server would: 400, so the client reads "HTTP/1.1" as a record.
  if (mode == PortMode::plain_tcp && !ascii::is_upper(reader.buffered().front())) {
    static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    io.write_all(bad, sizeof bad - 1);
    return;
  }

  Connection conn(io, port.number, id, shared_->stopping, shared_->sleep_mutex, shared_->sleep_cv);
  for (;;) {
    Request req;
    switch (reader.next(req)) {
      case RequestReader::Outcome::request:
        break;
      case RequestReader::Outcome::closed:
        return;
      case RequestReader::Outcome::too_large:
        conn.reply(431, "request head too large");
        return;
      case RequestReader::Outcome::bad_request:
        conn.reply(400, "bad request");
        return;
    }
    req.port = port.number;
    req.connection_id = id;
    const auto connection_header = req.header("Connection");
    // Either Connection: close or an HTTP/1.0 request ends the connection after this reply.
    const bool client_close =
        (connection_header && ascii::iequals(*connection_header, "close")) || req.version == "HTTP/1.0";

    // Recorded before the handler runs, so waiters see the request even while its reply is held.
    const Handler handler = record_request(req);
    conn.reset_for_next(client_close);
    {
      std::lock_guard lock(shared_->mutex);
      const auto latch = shared_->latches.find({req.port, req.path});
      // The latch is attached to this one request; send_head() consumes it.
      if (latch != shared_->latches.end()) conn.hold_reply_at(latch->second);
    }
    try {
      if (handler) {
        handler(req, conn);
      } else {
        conn.reply(404, "Not Found");
      }
    } catch (...) {
      // An exception from a handler closes the connection instead of ending the worker thread.
      conn.close();
    }
    conn.finish();
    if (!conn.keep_alive() || !conn.alive()) return;
  }
}

std::shared_ptr<ReplyLatch> SimPhone::hold_replies(int port, const std::string& path) {
  std::lock_guard lock(shared_->mutex);
  auto& latch = shared_->latches[{port, path}];
  // A released latch is replaced by a fresh one, so a hold after a release starts blocking again.
  if (!latch || latch->released()) latch = std::make_shared<ReplyLatch>();
  return latch;
}

Handler SimPhone::record_request(const Request& req) {
  std::lock_guard lock(shared_->mutex);
  shared_->requests.push_back(req);
  for (auto& r : shared_->connections)
    if (r.id == req.connection_id) ++r.requests;
  shared_->changed.notify_all();
  const auto it = shared_->handlers.find({req.port, req.path});
  // Returns a copy of the handler, so it runs without the shared mutex held.
  return it == shared_->handlers.end() ? Handler() : it->second;
}

// ---------------------------------------------------------------- addresses

namespace {

// Opens both listeners only to test them; they close when this function returns.
bool bindable(const std::string& address) {
  std::string error;
  const platform::Fd a = listen_on(address, stream_port, error);
  return a && listen_on(address, control_port, error);
}

}  // namespace

std::string unique_loopback_address() {
  static std::atomic<unsigned> counter{0};
  // Only the low 22 bits of the pid are used, so pid >> 16 is 0 to 63.
  const unsigned pid = static_cast<unsigned>(::getpid()) & 0x3fffff;
  for (;;) {
    const unsigned n = counter++;
    unsigned o1, o2, o3;
    if (n < 3) {
      // Three per process that no other live process can produce.
      o1 = 64 + (pid >> 16) + 64 * n;
      o2 = (pid >> 8) & 0xff;
      o3 = pid & 0xff;
    } else {
      // From the fourth address on, the octets come from a generator seeded once per process. The
      // check below skips 127.0.x.x and 127.255.255.255.
      static std::mt19937 rng(std::random_device{}() ^ pid);
      const unsigned v = rng() & 0xffffff;
      o1 = v >> 16, o2 = (v >> 8) & 0xff, o3 = v & 0xff;
    }
    if (o1 == 0 || (o1 == 255 && o2 == 255 && o3 == 255)) continue;
    const std::string address = "127." + std::to_string(o1) + "." + std::to_string(o2) + "." + std::to_string(o3);
    if (bindable(address)) return address;
    // Gives up after about a thousand candidates.
    if (n > 1000) throw std::runtime_error("sim phone: no free loopback address");
  }
}

std::string random_session_pin() {
  std::random_device rd;
  std::uniform_int_distribution<int> dist(0, 999999);
  char buf[8];
  // Six digits with leading zeros, e.g. 42 becomes "000042".
  std::snprintf(buf, sizeof buf, "%06d", dist(rd));
  return buf;
}

}  // namespace velquora::sim
