// A connection of the simulated phone: its socket and TLS I/O, the reply
// framing handlers write through, and the scripted replies.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "sim_phone_internal.h"

namespace velquora::sim {

namespace {

// Codes not listed get the generic phrase "Status"; the number in the status line still carries
// the code.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// ---------------------------------------------------------------- I/O

Connection::Io::~Io() {
  // close_notify is sent only on a connection that has not failed. ERR_clear_error leaves this
  // thread's OpenSSL error queue empty.
  if (ssl && !broken) SSL_shutdown(ssl.get());
  ssl.reset();
  ERR_clear_error();
}

// Blocks with no timeout until the socket is ready or the stop eventfd is readable. Nothing reads
// the eventfd, so once it is written it wakes every waiter for good. A stop wins even when the
// socket is also ready.
bool Connection::Io::wait(short events) {
  pollfd p[2] = {{fd.get(), events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p[1].revents) return false;
    return true;
  }
}

// Returns 0 both at end of stream and on any error, and marks the Io broken so that later reads
// and writes end at once. SSL_read may need the socket to be writable, hence the POLLOUT wait.
std::size_t Connection::Io::read_some(char* buf, std::size_t n) {
  if (broken) return 0;
  for (;;) {
    if (ssl) {
      const int r = SSL_read(ssl.get(), buf, static_cast<int>(n));
      if (r > 0) return static_cast<std::size_t>(r);
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ ? wait(POLLIN) : e == SSL_ERROR_WANT_WRITE ? wait(POLLOUT) : false) continue;
    } else {
      const ssize_t r = ::recv(fd.get(), buf, n, 0);
      if (r > 0) return static_cast<std::size_t>(r);
      if (r < 0 && (errno == EAGAIN || errno == EINTR) && wait(POLLIN)) continue;
    }
    ERR_clear_error();
    broken = true;
    return 0;
  }
}

bool Connection::Io::write_all(const char* p, std::size_t n) {
  while (n > 0 && !broken) {
    if (ssl) {
      // SSL_write takes an int length, so each call sends at most 1 << 30 bytes and the loop sends
      // the rest.
      const int r = SSL_write(ssl.get(), p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) {
        p += r;
        n -= static_cast<std::size_t>(r);
        continue;
      }
      const int e = SSL_get_error(ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ ? wait(POLLIN) : e == SSL_ERROR_WANT_WRITE ? wait(POLLOUT) : false) continue;
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
      // the process.
      const ssize_t r = ::send(fd.get(), p, n, MSG_NOSIGNAL);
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

// ---------------------------------------------------------------- framing

Connection::Connection(Io& io, int port, std::uint64_t id, const std::atomic<bool>& stopping, std::mutex& sleep_mutex,
                       std::condition_variable& sleep_cv)
    : io_(io), port_(port), id_(id), stopping_(stopping), sleep_mutex_(sleep_mutex), sleep_cv_(sleep_cv) {}

bool Connection::alive() const {
  return !closed_ && !io_.broken && !stopping_;
}

bool Connection::client_hung_up() const {
  // Checks without blocking. POLLRDHUP is reported once the peer has shut down its sending side,
  // which is how a client that gave up on a held reply shows.
  pollfd p{io_.fd.get(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool Connection::send_head(int status, const NameValues& headers, Framing framing, std::size_t content_length) {
  if (head_sent_) return false;
  // A latch set for this request blocks here, before any byte of the reply. exchange makes it
  // apply only once.
  if (latch_) std::exchange(latch_, nullptr)->pass(*this);
  if (!alive()) return false;
  head_sent_ = true;
  framing_ = framing;
  declared_ = content_length;
  if (framing == Framing::close) keep_alive_ = false;
  // Example: reply(200, "ok\n") on a keep-alive request writes "HTTP/1.1 200 OK", "Content-Length:
  // 3" and "Connection: keep-alive", then the blank line.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (framing == Framing::content_length) head += "Content-Length: " + std::to_string(content_length) + "\r\n";
  if (framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
  head += keep_alive_ ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return io_.write_all(head.data(), head.size());
}

bool Connection::write(std::string_view bytes) {
  if (!head_sent_ || !alive()) return false;
  // An empty chunk would read as the chunked terminator, so empty writes send nothing.
  if (bytes.empty()) return true;
  written_ += bytes.size();
  if (framing_ != Framing::chunked) return io_.write_all(bytes.data(), bytes.size());
  char size_line[24];
  // The chunk size is in hex: a 300-byte write goes out as "12c\r\n", the bytes, then "\r\n".
  // written_ counts only the payload.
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
  // With close framing the body ends where the stream ends, so the socket is shut down.
  if (framing_ == Framing::close) close();
  return true;
}

bool Connection::sleep(double seconds) {
  std::unique_lock lock(sleep_mutex_);
  // True when the whole time passed. False as soon as the phone's destructor sets stopping and
  // notifies, which callers take as the signal to give up the reply.
  return !sleep_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_.load(); });
}

// Only shuts the socket down; the descriptor stays owned by the Io, and blocked reads and writes
// see the end at once.
void Connection::close() {
  if (closed_) return;
  closed_ = true;
  ::shutdown(io_.fd.get(), SHUT_RDWR);
}

void Connection::close_clean() {
  if (closed_) return;
  // Sends the TLS close_notify before the shutdown, so the client sees an orderly end.
  if (io_.ssl && !io_.broken) SSL_shutdown(io_.ssl.get());
  close();
}

void Connection::hold() {
  char buf[4096];
  // Discards the client's bytes until it closes, the connection fails or the phone stops; nothing
  // is sent.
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
    case Framing::content_length:
      return written_ >= declared_;
    case Framing::chunked:
      return ended_;
    case Framing::close:
      // A close-framed body has no declared end, so it never counts as complete and finish()
      // always shuts the socket.
      return false;
  }
  return false;
}

// Runs after each handler. If no head went out, a 500 is sent. A body shorter than its
// Content-Length is cut off by closing, since on a kept connection the client would read the next
// reply as the rest of this body.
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
  // Keep-alive holds unless the client asked to close; close framing can still end it later.
  keep_alive_ = !client_wants_close;
  framing_ = Framing::content_length;
  declared_ = written_ = 0;
  latch_.reset();
}

// ---------------------------------------------------------------- reply latch

void ReplyLatch::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool ReplyLatch::released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

std::size_t ReplyLatch::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t ReplyLatch::reached() const {
  std::lock_guard lock(mutex_);
  return reached_;
}

std::size_t ReplyLatch::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool ReplyLatch::wait_held(std::size_t n, double timeout_sec) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return held_ >= n; });
}

bool ReplyLatch::wait_abandoned(std::size_t n, double timeout_sec) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return abandoned_ >= n; });
}

std::vector<double> ReplyLatch::abandoned_after_sec() const {
  std::lock_guard lock(mutex_);
  return abandoned_after_sec_;
}

// reached_ counts every reply that got here, and held_ those blocked now. The wait releases the
// mutex and checks the socket every 20 ms. A hang-up is counted once, with its seconds since
// holding began, and it ends the wait.
void ReplyLatch::pass(Connection& c) {
  std::unique_lock lock(mutex_);
  ++reached_;
  if (released_) return;
  ++held_;
  changed_.notify_all();
  const auto since = std::chrono::steady_clock::now();
  bool hung_up = false;
  // A hang-up makes no sound here: look at the socket now and then.
  while (!released_ && !c.stopping() && !hung_up) {
    changed_.wait_for(lock, std::chrono::milliseconds(20));
    if (!hung_up && c.client_hung_up()) {
      hung_up = true;
      ++abandoned_;
      abandoned_after_sec_.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    }
  }
  --held_;
  changed_.notify_all();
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
    // Example: a 10-byte body with trickle_bytes 4 and close_after_bytes 9 gives limit 9. It
    // writes 4, 4 and 1 bytes, sleeping before the second and third, then closes without end().
    // The max with 1 keeps step above zero.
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

}  // namespace velquora::sim
