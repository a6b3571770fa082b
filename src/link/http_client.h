// The HTTPS client that talks to the phone: libcurl with every connection
// pinned to one SHA-256 certificate fingerprint. This header carries the
// API only; libcurl and OpenSSL stay inside the .cpp files.
//
// - PinnedTlsAdapter holds the pin. Each connection's certificate is
//   compared inside the TLS handshake, over the whole DER certificate, and
//   the request is written only on a connection marked as having passed
//   that comparison. No CA chain, no host name, no CA bundle, no session
//   resumption (a resumed handshake would skip the comparison). A
//   kept-alive connection is reused without a new comparison: it had its
//   own. When any of this cannot be set up the request fails with TlsError
//   before a connection is opened.
// - PinnedSession is one multi handle with its own connection cache. It is
//   meant for one thread (plus close() from any thread). It takes nothing
//   from the environment: no proxy, no netrc, no CA bundle variables.
// - Time-outs: the connect time-out covers TCP and TLS; the read time-out is
//   the longest silence allowed while waiting for the reply or for further
//   body bytes, measured by our own clock.
//
// - Streamed bodies are buffered in one reused buffer per response and
//   handed out as views (no allocation or copy per chunk); when more than
//   1 MiB waits unread the transfer is paused, so a body nobody reads
//   cannot grow without bound.
// - Downloads through a shared session: RequestOptions::stream = true, then
//   Response::stream->read_chunk(65536).
//
// Errors: TlsError (tls_identity.h) for handshake and pin failures,
// HttpError for everything else the transfer can meet; TimeoutError and
// ClosedError refine it. Error texts name a URL by scheme, host, port and
// path only: its query (PIN, tokens) and any user information never appear.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/tls_identity.h"

namespace velquora::link {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A connect or read time-out.
class TimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};
// The session or the response was closed (possibly from another thread).
class ClosedError : public HttpError {
 public:
  using HttpError::HttpError;
};

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct RequestOptions {
  // Name/value pairs appended to the URL's query, form-encoded (blank as '+').
  NameValues params{};
  // Extra request headers.
  NameValues headers{};
  // Seconds; <= 0 means no limit of our own.
  double connect_timeout_sec = 30.0;
  double read_timeout_sec = 30.0;
  // Seconds for the whole request, connection and reply together; <= 0: no
  // such limit. The read time-out above restarts with every byte, so a
  // reply that trickles in is bounded only by this.
  double total_timeout_sec = 0;
  // When true the body is not read up front: Response::stream delivers it.
  bool stream = false;
  // Bytes an unstreamed body may have; a longer one (or a Content-Length
  // that announces one) fails the request with HttpError. 0: no limit.
  std::size_t max_body_bytes = 0;

  // When true the server may send the body in any content coding the client
  // can undo, and the body is delivered decoded.
  bool decode_content = false;

  // One value serves for both time-outs.
  RequestOptions& timeout(double both) {
    connect_timeout_sec = read_timeout_sec = both;
    return *this;
  }
  RequestOptions& timeout(double connect, double read) {
    connect_timeout_sec = connect;
    read_timeout_sec = read;
    return *this;
  }
};

class StreamResponse;

struct Response {
  int status = 0;
  // Reply headers in arrival order, names as the server wrote them.
  NameValues headers;
  // The whole body, unless the request asked for streaming.
  std::string text;
  // The body, when the request asked for streaming.
  std::shared_ptr<StreamResponse> stream;

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; throws HttpError when it is not JSON or nests
  // deeper than text::kJsonDepthLimit.
  nlohmann::json json() const;
  // Closes the streamed body, if any. Never throws.
  void close() noexcept;
};

// Require the exact Android certificate fingerprint on every TLS socket.
class PinnedTlsAdapter {
 public:
  // Throws TlsError unless fingerprint is 64 hexadecimal digits.
  explicit PinnedTlsAdapter(std::string fingerprint);

  // Compares a DER certificate's SHA-256 with the pin; on mismatch fills
  // failure (both fingerprints) and returns false.
  bool matches(const unsigned char* der, std::size_t size, std::string& failure) const;
  // Compares a presented SHA-256 digest with the pin, in constant time; any
  // other length is refused.
  bool matches_digest(std::span<const unsigned char> presented) const noexcept;

  const std::string fingerprint;  // 64 lowercase hexadecimal digits

 private:
  Sha256 digest_{};
};

namespace detail {
struct SessionCore;
struct Transfer;
}  // namespace detail

// The streamed body of a reply. read_chunk is for the thread that made the
// request; close() may come from any thread and ends a blocked read_chunk
// at once.
class StreamResponse {
 public:
  explicit StreamResponse(std::shared_ptr<detail::Transfer> transfer);
  ~StreamResponse();
  StreamResponse(const StreamResponse&) = delete;
  StreamResponse& operator=(const StreamResponse&) = delete;

  int status() const;
  const NameValues& headers() const;

  // The next body bytes, at most max_bytes (> 0); empty at the end of the
  // body. The view stays valid until the next call on this object. Throws
  // TimeoutError after read-time-out seconds of silence, ClosedError after
  // close(), HttpError or TlsError when the connection fails.
  std::string_view read_chunk(std::size_t max_bytes);
  // The rest of the body as one text.
  std::string read_all();

  // Thread-safe and idempotent. Never throws.
  void close() noexcept;
  bool closed() const noexcept;

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

class PinnedSession {
 public:
  // Throws TlsError for a malformed pin or when the loaded libcurl does not
  // do its TLS with OpenSSL (the pin could not be applied).
  explicit PinnedSession(std::string fingerprint);
  ~PinnedSession();
  PinnedSession(const PinnedSession&) = delete;
  PinnedSession& operator=(const PinnedSession&) = delete;

  const PinnedTlsAdapter& adapter() const;

  // One GET. With options.stream the reply comes back as soon as its headers
  // are in, and Response::stream carries the body.
  Response get(const std::string& url, const RequestOptions& options = {});
  // A GET whose body is read in chunks.
  std::shared_ptr<StreamResponse> get_stream(const std::string& url, const RequestOptions& options = {});

  // Ends any transfer in progress (also one blocked on another thread),
  // drops kept-alive connections and refuses later requests. Thread-safe,
  // idempotent, never throws.
  void close() noexcept;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

// The query form of name/value pairs: unreserved characters kept, blank as
// '+', everything else as %XX.
std::string form_encode(const NameValues& pairs);

// ASCII case-insensitive equality (header names and tokens).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace velquora::link
