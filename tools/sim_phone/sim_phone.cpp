#include "sim_phone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include "link/ascii.h"
#include "link/query_encoding.h"
#include "link/tls_identity.h"

namespace velquora::sim {

namespace {

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct CtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

std::shared_ptr<SSL_CTX> make_server_ctx(const Certificate& c, const unsigned char (&ticket_keys)[80]) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), CtxFree{});
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), c.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), c.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error("sim phone: TLS context set-up failed");
  static const unsigned char sid_ctx[] = "velquora-sim";
  SSL_CTX_set_session_id_context(ctx.get(), sid_ctx, sizeof sid_ctx - 1);
  SSL_CTX_set_tlsext_ticket_keys(ctx.get(), const_cast<unsigned char*>(ticket_keys), sizeof ticket_keys);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------- certificate

Certificate Certificate::generate(const std::string& common_name) {
  link::init_process();
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!c.key) throw std::runtime_error("sim phone: key generation failed");
  c.cert.reset(X509_new(), X509_free);
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, c.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sim phone: certificate signing failed");
  const int len = i2d_X509(x, nullptr);
  c.der.resize(static_cast<std::size_t>(len));
  unsigned char* out = c.der.data();
  i2d_X509(x, &out);
  c.fingerprint = link::certificate_fingerprint(c.der);
  return c;
}

// ---------------------------------------------------------------- request

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// ---------------------------------------------------------------- shared state

struct SimPhone::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<int, std::string>, Handler> handlers;
  std::vector<Request> requests;
  std::vector<ConnectionRecord> connections;
  std::atomic<bool> stopping{false};
  int stop_fd = -1;
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
  unsigned char ticket_keys[80] = {};
  std::uint64_t next_connection = 0;

  void update(std::uint64_t id, const std::function<void(ConnectionRecord&)>& fn) {
    std::lock_guard lock(mutex);
    for (auto& r : connections)
      if (r.id == id) fn(r);
    changed.notify_all();
  }
};

struct SimPhone::Port {
  int number = 0;
  int listen_fd = -1;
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

// ---------------------------------------------------------------- connection I/O

struct Connection::Io {
  int fd = -1;
  SSL* ssl = nullptr;
  int stop_fd = -1;
  bool broken = false;

  // Waits for the socket; false when the phone stops.
  bool wait(short events) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (p[1].revents) return false;
      return true;
    }
  }

  // > 0 bytes read; 0 the peer is gone (or the phone stops).
  std::size_t read_some(char* buf, std::size_t n) {
    if (broken) return 0;
    for (;;) {
      if (ssl) {
        const int r = SSL_read(ssl, buf, static_cast<int>(n));
        if (r > 0) return static_cast<std::size_t>(r);
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ ? wait(POLLIN) : e == SSL_ERROR_WANT_WRITE ? wait(POLLOUT) : false) continue;
      } else {
        const ssize_t r = ::recv(fd, buf, n, 0);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r < 0 && (errno == EAGAIN || errno == EINTR) && wait(POLLIN)) continue;
      }
      ERR_clear_error();
      broken = true;
      return 0;
    }
  }

  bool write_all(const char* p, std::size_t n) {
    while (n > 0 && !broken) {
      if (ssl) {
        const int r = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        if (r > 0) {
          p += r;
          n -= static_cast<std::size_t>(r);
          continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ ? wait(POLLIN) : e == SSL_ERROR_WANT_WRITE ? wait(POLLOUT) : false) continue;
      } else {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r > 0) {
          p += r;
          n -= static_cast<std::size_t>(r);
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR) && wait(POLLOUT)) continue;
      }
      ERR_clear_error();
      broken = true;
    }
    return !broken;
  }
};

Connection::Connection(Io& io, int port, std::uint64_t id, const std::atomic<bool>& stopping, std::mutex& sleep_mutex,
                       std::condition_variable& sleep_cv)
    : io_(io), port_(port), id_(id), stopping_(stopping), sleep_mutex_(sleep_mutex), sleep_cv_(sleep_cv) {}

bool Connection::alive() const { return !closed_ && !io_.broken && !stopping_; }

bool Connection::send_head(int status, const NameValues& headers, Framing framing, std::size_t content_length) {
  if (head_sent_ || !alive()) return false;
  head_sent_ = true;
  framing_ = framing;
  declared_ = content_length;
  if (framing == Framing::close) keep_alive_ = false;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (framing == Framing::content_length) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
  head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return io_.write_all(head.data(), head.size());
}

bool Connection::write(std::string_view bytes) {
  if (!head_sent_ || !alive()) return false;
  if (bytes.empty()) return true;
  written_ += bytes.size();
  if (framing_ != Framing::chunked) return io_.write_all(bytes.data(), bytes.size());
  char size_line[24];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(n) + bytes.size() + 2);
  chunk.append(size_line, static_cast<std::size_t>(n)).append(bytes).append("\r\n");
  return io_.write_all(chunk.data(), chunk.size());
}

bool Connection::end() {
  if (!head_sent_ || ended_ || !alive()) return false;
  ended_ = true;
  if (framing_ == Framing::chunked) return io_.write_all("0\r\n\r\n", 5);
  if (framing_ == Framing::close) close();
  return true;
}

bool Connection::sleep(double seconds) {
  std::unique_lock lock(sleep_mutex_);
  return !sleep_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(io_.fd, SHUT_RDWR);
}

void Connection::hold() {
  char buf[4096];
  while (alive() && io_.read_some(buf, sizeof buf) > 0) {
  }
}

bool Connection::reply(int status, std::string_view body, const std::string& content_type,
                       const NameValues& extra_headers) {
  NameValues headers = extra_headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  return send_head(status, headers, Framing::content_length, body.size()) && write(body);
}

bool Connection::body_complete() const {
  switch (framing_) {
    case Framing::content_length: return written_ >= declared_;
    case Framing::chunked: return ended_;
    case Framing::close: return false;
  }
  return false;
}

void Connection::finish() {
  if (closed_) return;
  if (!head_sent_) {
    reply(500, "the handler sent no reply");
    return;
  }
  if (framing_ == Framing::chunked && !ended_) end();
  if (!body_complete()) close();
}

void Connection::reset_for_next(bool client_wants_close) {
  head_sent_ = ended_ = false;
  keep_alive_ = !client_wants_close;
  framing_ = Framing::content_length;
  declared_ = written_ = 0;
}

// ---------------------------------------------------------------- replies

Handler make_handler(Reply r) {
  return [r = std::move(r)](const Request&, Connection& c) {
    if (r.delay_sec > 0 && !c.sleep(r.delay_sec)) return;
    if (r.stall) {
      c.hold();
      return;
    }
    NameValues headers = r.headers;
    if (!r.content_type.empty()) headers.emplace_back("Content-Type", r.content_type);
    if (!c.send_head(r.status, headers, r.framing, r.body.size())) return;
    const std::size_t limit = std::min(r.body.size(), r.close_after_bytes.value_or(r.body.size()));
    const std::size_t step = r.trickle_bytes > 0 ? r.trickle_bytes : std::max<std::size_t>(limit, 1);
    for (std::size_t pos = 0; pos < limit; pos += step) {
      if (pos > 0 && r.trickle_interval_sec > 0 && !c.sleep(r.trickle_interval_sec)) return;
      if (!c.write(std::string_view(r.body).substr(pos, std::min(step, limit - pos)))) return;
    }
    if (r.close_after_bytes) {
      c.close();
      return;
    }
    c.end();
  };
}

// ---------------------------------------------------------------- phone

namespace {

int listen_on(const std::string& address, int port, std::string& error) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    error = address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SimPhone::SimPhone(std::string address) : certificate_(Certificate::generate()), shared_(std::make_shared<Shared>()) {
  link::init_process();
  RAND_bytes(shared_->ticket_keys, sizeof shared_->ticket_keys);
  shared_->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared_->stop_fd < 0) throw std::runtime_error("sim phone: eventfd failed");

  const bool pick = address.empty();
  std::string error;
  for (int attempt = 0; attempt < 32; ++attempt) {
    address_ = pick ? unique_loopback_address() : address;
    int fds[2] = {listen_on(address_, stream_port, error), -1};
    if (fds[0] >= 0) fds[1] = listen_on(address_, control_port, error);
    if (fds[0] >= 0 && fds[1] >= 0) {
      for (int i = 0; i < 2; ++i) {
        auto p = std::make_unique<Port>();
        p->number = i == 0 ? stream_port : control_port;
        p->listen_fd = fds[i];
        p->ctx = make_server_ctx(certificate_, shared_->ticket_keys);
        ports_.push_back(std::move(p));
      }
      break;
    }
    if (fds[0] >= 0) ::close(fds[0]);
    if (!pick) break;
  }
  if (ports_.empty()) {
    ::close(shared_->stop_fd);
    throw std::runtime_error("sim phone: cannot listen: " + error);
  }
  for (auto& p : ports_) {
    Port* raw = p.get();
    p->acceptor = std::thread([this, raw] { accept_loop(*raw); });
  }
}

SimPhone::~SimPhone() {
  shared_->stopping = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(shared_->stop_fd, &one, sizeof one);
  {
    std::lock_guard lock(shared_->sleep_mutex);
    shared_->sleep_cv.notify_all();
  }
  for (auto& p : ports_) {
    if (p->acceptor.joinable()) p->acceptor.join();
    std::vector<Port::Worker> workers;
    {
      std::lock_guard lock(p->mutex);
      workers.swap(p->workers);
    }
    for (auto& w2 : workers) w2.thread.join();
    ::close(p->listen_fd);
  }
  ::close(shared_->stop_fd);
}

std::string SimPhone::base_url(int port) const { return "https://" + address_ + ":" + std::to_string(port); }

void SimPhone::set_handler(int port, const std::string& path, Handler handler) {
  std::lock_guard lock(shared_->mutex);
  shared_->handlers[{port, path}] = std::move(handler);
}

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

void SimPhone::clear_records() {
  std::lock_guard lock(shared_->mutex);
  shared_->requests.clear();
  shared_->connections.clear();
}

void SimPhone::accept_loop(Port& port) {
  for (;;) {
    pollfd p[2] = {{port.listen_fd, POLLIN, 0}, {shared_->stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents || shared_->stopping) return;
    const int fd = ::accept4(port.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint64_t id;
    {
      std::lock_guard lock(shared_->mutex);
      id = ++shared_->next_connection;
      ConnectionRecord rec;
      rec.id = id;
      rec.port = port.number;
      shared_->connections.push_back(rec);
      shared_->changed.notify_all();
    }
    std::lock_guard lock(port.mutex);
    std::erase_if(port.workers, [](Port::Worker& w) {
      if (!*w.done) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    port.workers.push_back({std::thread([this, &port, fd, id, done] {
                              serve(port, fd, id);
                              *done = true;
                            }),
                            done});
  }
}

void SimPhone::serve(Port& port, int fd, std::uint64_t id) {
  PortMode mode;
  std::shared_ptr<SSL_CTX> ctx;
  {
    std::lock_guard lock(port.mutex);
    mode = port.mode;
    ctx = port.ctx;
  }
  Connection::Io io;
  io.fd = fd;
  io.stop_fd = shared_->stop_fd;
  SSL* ssl = nullptr;
  auto finish = [&] {
    if (ssl) {
      if (!io.broken) SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
    ::close(fd);
  };

  if (mode == PortMode::tls) {
    ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    io.ssl = ssl;
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) break;
      const int e = SSL_get_error(ssl, r);
      if ((e == SSL_ERROR_WANT_READ && io.wait(POLLIN)) || (e == SSL_ERROR_WANT_WRITE && io.wait(POLLOUT))) continue;
      io.broken = true;
      finish();
      return;
    }
    shared_->update(id, [](ConnectionRecord& r) { r.tls_established = true; });
  }

  Connection conn(io, port.number, id, shared_->stopping, shared_->sleep_mutex, shared_->sleep_cv);
  std::string in;
  char buf[16384];
  bool first_byte = true;
  for (;;) {
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t n = io.read_some(buf, sizeof buf);
      if (n == 0) {
        finish();
        return;
      }
      if (first_byte) {
        first_byte = false;
        shared_->update(id, [](ConnectionRecord& r) { r.http_bytes = true; });
        // A plain port that receives a TLS ClientHello answers like any
        // HTTP server would: 400, so the client reads "HTTP/1.1" as a record.
        if (mode == PortMode::plain_tcp && !ascii::is_upper(buf[0])) {
          static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          io.write_all(bad, sizeof bad - 1);
          finish();
          return;
        }
      }
      in.append(buf, n);
      if (in.size() > 64 * 1024) {
        conn.reply(431, "request head too large");
        finish();
        return;
      }
    }

    Request req;
    req.port = port.number;
    req.connection_id = id;
    {
      std::string_view head(in.data(), head_end);
      const std::size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      const std::size_t s1 = line.find(' '), s2 = line.rfind(' ');
      if (s1 == std::string_view::npos || s2 == s1) {
        conn.reply(400, "bad request line");
        finish();
        return;
      }
      req.method = std::string(line.substr(0, s1));
      req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
      req.version = std::string(line.substr(s2 + 1));
      const std::size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) {
        req.raw_query = req.target.substr(q + 1);
        req.query = link::parse_query(req.raw_query);
      }
      std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      while (!rest.empty()) {
        const std::size_t e = rest.find("\r\n");
        const std::string_view h = rest.substr(0, e);
        if (const std::size_t colon = h.find(':'); colon != std::string_view::npos) {
          std::string_view v = h.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
    }
    in.erase(0, head_end + 4);
    // Requests carry no body, but skip one if it comes.
    if (auto cl = req.header("Content-Length")) {
      std::size_t want = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
      while (in.size() < want) {
        const std::size_t n = io.read_some(buf, sizeof buf);
        if (n == 0) {
          finish();
          return;
        }
        in.append(buf, n);
      }
      in.erase(0, want);
    }
    const auto connection_header = req.header("Connection");
    const bool client_close = (connection_header && ascii::iequals(*connection_header, "close")) || req.version == "HTTP/1.0";

    Handler handler;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->requests.push_back(req);
      for (auto& r : shared_->connections)
        if (r.id == id) ++r.requests;
      if (auto it = shared_->handlers.find({port.number, req.path}); it != shared_->handlers.end())
        handler = it->second;
      shared_->changed.notify_all();
    }
    conn.reset_for_next(client_close);
    try {
      if (handler) handler(req, conn);
      else conn.reply(404, "Not Found");
    } catch (...) {
      conn.close();
    }
    conn.finish();
    if (!conn.keep_alive() || !conn.alive()) {
      finish();
      return;
    }
  }
}

// ---------------------------------------------------------------- addresses

namespace {

bool bindable(const std::string& address) {
  std::string error;
  const int a = listen_on(address, stream_port, error);
  if (a < 0) return false;
  const int b = listen_on(address, control_port, error);
  ::close(a);
  if (b < 0) return false;
  ::close(b);
  return true;
}

}  // namespace

std::string unique_loopback_address() {
  static std::atomic<unsigned> counter{0};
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
      static std::mt19937 rng(std::random_device{}() ^ pid);
      const unsigned v = rng() & 0xffffff;
      o1 = v >> 16, o2 = (v >> 8) & 0xff, o3 = v & 0xff;
    }
    if (o1 == 0 || (o1 == 255 && o2 == 255 && o3 == 255)) continue;
    const std::string address =
        "127." + std::to_string(o1) + "." + std::to_string(o2) + "." + std::to_string(o3);
    if (bindable(address)) return address;
    if (n > 1000) throw std::runtime_error("sim phone: no free loopback address");
  }
}

std::string random_session_pin() {
  std::random_device rd;
  std::uniform_int_distribution<int> dist(0, 999999);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06d", dist(rd));
  return buf;
}

}  // namespace velquora::sim
