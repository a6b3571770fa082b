#include "link/http_client.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "link/openssl_util.h"

namespace velquora::link {

using Clock = std::chrono::steady_clock;

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {

// Unread bytes a streamed body may hold before the transfer is paused: a
// few frames of the screen stream, and the bound on what a body that nobody
// reads can take.
constexpr std::size_t pending_limit = 1 << 20;

}  // namespace

// ---------------------------------------------------------------- Response

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

nlohmann::json Response::json() const {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw HttpError(std::string("The reply is not valid JSON: ") + e.what());
  }
}

void Response::close() noexcept {
  if (stream) stream->close();
}

std::string form_encode(const NameValues& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&out](std::string_view s) {
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    put(pairs[i].first);
    out += '=';
    put(pairs[i].second);
  }
  return out;
}

// ---------------------------------------------------------------- PinnedTlsAdapter

PinnedTlsAdapter::PinnedTlsAdapter(std::string fp) : fingerprint([&] {
  std::string lowered = std::move(fp);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}()) {
  if (!from_hex(fingerprint, digest_)) throw TlsError("Invalid pinned TLS fingerprint: " + fingerprint);
}

bool PinnedTlsAdapter::matches(const unsigned char* der, std::size_t size, std::string& failure) const {
  const Sha256 presented = sha256(der, size);
  if (CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0) return true;
  failure = "TLS certificate fingerprint mismatch: expected " + fingerprint + ", presented " + to_hex(presented);
  return false;
}

int PinnedTlsAdapter::verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<Check*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  const int len = leaf ? i2d_X509(leaf, &der) : -1;
  bool ok = false;
  if (len <= 0) {
    check->failure = "TLS certificate fingerprint mismatch: expected " + check->adapter->fingerprint +
                     ", but the peer presented no certificate";
  } else {
    ok = check->adapter->matches(der, static_cast<std::size_t>(len), check->failure);
  }
  OPENSSL_free(der);
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

CURLcode PinnedTlsAdapter::ssl_ctx_function(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // With VERIFYPEER off libcurl sets SSL_VERIFY_NONE, under which OpenSSL
  // ignores the callback's refusal; VERIFY_PEER makes the refusal abort the
  // handshake. The callback replaces chain building entirely, so no CA
  // store is ever consulted.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &PinnedTlsAdapter::verify_certificate, user);
  // No key log file from the environment either.
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  // The callback's data belongs to the transfer that opened the connection;
  // a renegotiation on a kept-alive connection would call it for a later
  // one. The phone never needs renegotiation.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

void PinnedTlsAdapter::configure(CURL* easy, Check& check) const {
  check.adapter = this;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &PinnedTlsAdapter::ssl_ctx_function);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &check);
  // A resumed session skips the certificate callback: every new connection
  // must do a full handshake.
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // No CA bundle at all (neither the built-in path nor CURL_CA_BUNDLE or
  // SSL_CERT_FILE); loading one would only cost time.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  // No proxy of any kind from the environment, no netrc credentials.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
}

// ---------------------------------------------------------------- session core

namespace detail {

struct SessionCore {
  explicit SessionCore(std::string fingerprint) : adapter(std::move(fingerprint)) {
    init_process();
    multi = curl_multi_init();
    if (!multi) throw HttpError("Could not create an HTTP session");
  }
  ~SessionCore() { shutdown_locked_free(); }

  // Frees the multi handle and everything in it. Callers make sure nobody
  // drives it (drive_mutex held, or no other reference left).
  void shutdown_locked_free() noexcept;

  void wake() noexcept {
    std::lock_guard lock(wake_mutex);
    if (multi) curl_multi_wakeup(multi);
  }

  CURL* take_easy() {
    if (!idle.empty()) {
      CURL* e = idle.back();
      idle.pop_back();
      curl_easy_reset(e);
      return e;
    }
    CURL* e = curl_easy_init();
    if (!e) throw HttpError("Could not create an HTTP request");
    return e;
  }

  PinnedTlsAdapter adapter;
  CURLM* multi = nullptr;
  std::mutex drive_mutex;  // held while the multi handle is used
  std::mutex wake_mutex;   // guards `multi` against wake() during shutdown
  std::atomic<bool> closed{false};
  std::vector<CURL*> idle;           // reusable easy handles
  std::vector<Transfer*> transfers;  // added to the multi handle
};

struct Transfer {
  explicit Transfer(std::shared_ptr<SessionCore> c) : core(std::move(c)) {}
  ~Transfer();

  // --- driving (drive_mutex held)
  void start(const std::string& url, const RequestOptions& options, bool streamed);
  // Runs the multi until done(), this transfer's completion, or a failure.
  template <typename Pred>
  void drive(Pred done_when);
  void detach() noexcept;  // remove from the multi, recycle the easy handle
  [[noreturn]] void fail_closed();
  void throw_result();     // for a completed transfer with an error

  // --- libcurl callbacks
  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_body(char* data, size_t size, size_t n, void* user);
  static int on_prereq(void* user, char*, char*, int, int);

  std::shared_ptr<SessionCore> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  PinnedTlsAdapter::Check check;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url;

  double read_timeout_sec = 0;
  bool streamed = false;
  bool in_multi = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool connected = false;       // the request may now be sent
  bool headers_complete = false;
  bool paused = false;
  Clock::time_point last_activity{};
  std::atomic<bool> aborted{false};

  int status = 0;
  NameValues headers;
  std::string body;                 // unstreamed body
  std::vector<char> pending;        // streamed body not yet handed out
  std::size_t pending_pos = 0;
};

void SessionCore::shutdown_locked_free() noexcept {
  for (Transfer* t : transfers) {
    if (t->in_multi && multi) curl_multi_remove_handle(multi, t->easy);
    t->in_multi = false;
    if (!t->done) {
      t->done = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
    }
  }
  transfers.clear();
  for (CURL* e : idle) curl_easy_cleanup(e);
  idle.clear();
  std::lock_guard lock(wake_mutex);
  if (multi) curl_multi_cleanup(multi);
  multi = nullptr;
}

Transfer::~Transfer() {
  {
    std::lock_guard lock(core->drive_mutex);
    detach();
  }
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
}

void Transfer::detach() noexcept {
  auto& list = core->transfers;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (in_multi && core->multi) curl_multi_remove_handle(core->multi, easy);
  in_multi = false;
  if (easy && core->multi && !core->closed) {
    // Back to the pool; its connection (if complete) stays in the cache.
    core->idle.push_back(easy);
    easy = nullptr;
  }
}

void Transfer::start(const std::string& target, const RequestOptions& options, bool want_stream) {
  if (core->closed || !core->multi) throw ClosedError("The HTTPS session is closed");
  easy = core->take_easy();
  streamed = want_stream;
  url = target;
  if (!options.params.empty()) {
    const std::size_t hash = url.find('#');
    const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    if (hash != std::string::npos) url.resize(hash);
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(options.params);
    url += fragment;
  }
  for (const auto& [name, value] : options.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  read_timeout_sec = options.read_timeout_sec;

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquora-Desktop-Viewer/1.2");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  if (options.connect_timeout_sec > 0)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max(1L, static_cast<long>(options.connect_timeout_sec * 1000.0 + 0.5)));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  core->adapter.configure(easy, check);

  if (curl_multi_add_handle(core->multi, easy) != CURLM_OK) throw HttpError("Could not start the HTTPS request");
  in_multi = true;
  core->transfers.push_back(this);
}

int Transfer::on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // The connection is up (new and checked, or kept alive): the read clock
  // starts now. A TLS peer without any certificate never reaches the
  // verify callback, so that case is refused here before the request goes.
  struct curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
    if (SSL_get0_peer_certificate(static_cast<SSL*>(info->internals)) == nullptr) {
      t->check.failure = "TLS certificate fingerprint mismatch: expected " + t->core->adapter.fingerprint +
                         ", but the peer presented no certificate";
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) replies start over.
    t->headers.clear();
    t->headers_complete = false;
    const std::size_t sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) t->headers_complete = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (!t->streamed && ascii_iequals(line.substr(0, colon), "Content-Length")) {
      const long long cl = std::atoll(std::string(value).c_str());
      if (cl > 0 && cl < (64ll << 20)) t->body.reserve(static_cast<std::size_t>(cl));
    }
  }
  return len;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  t->headers_complete = true;
  if (!t->streamed) {
    t->body.append(data, len);
    return len;
  }
  if (t->pending.size() - t->pending_pos + len > pending_limit && t->pending.size() > t->pending_pos) {
    // Nobody is reading fast enough: stop reading the socket until they do.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pending.insert(t->pending.end(), data, data + len);
  return len;
}

void Transfer::fail_closed() {
  detach();
  throw ClosedError("The HTTPS connection was closed");
}

void Transfer::throw_result() {
  if (!check.failure.empty()) throw TlsError(check.failure);
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  text = detail::annotate_openssl_text(text);
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError("Connection to " + url + " timed out: " + text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw TlsError("TLS connection to " + url + " failed: " + text);
    case CURLE_ABORTED_BY_CALLBACK:
      throw ClosedError("The HTTPS connection was closed");
    default:
      throw HttpError("HTTPS request to " + url + " failed: " + text);
  }
}

template <typename Pred>
void Transfer::drive(Pred done_when) {
  const auto wait_start = Clock::now();
  for (;;) {
    if (aborted || core->closed || !core->multi) fail_closed();
    int running = 0;
    curl_multi_perform(core->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(core->multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      if (auto* t = static_cast<Transfer*>(priv)) {
        t->done = true;
        t->result = msg->data.result;
      }
    }
    if (done_when() || done) return;
    if (aborted || core->closed) fail_closed();

    int wait_ms = 1000;
    if (connected && !paused && read_timeout_sec > 0) {
      const auto since = std::max(last_activity, wait_start);
      const auto deadline = since + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(read_timeout_sec));
      const auto now = Clock::now();
      if (now >= deadline) {
        detach();
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", read_timeout_sec);
        throw TimeoutError("Read timed out: no data from " + url + " for " + secs + " s");
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<long long>(ms, wait_ms));
    }
    curl_multi_poll(core->multi, nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace detail

// ---------------------------------------------------------------- StreamResponse

StreamResponse::StreamResponse(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}

StreamResponse::~StreamResponse() = default;

int StreamResponse::status() const { return transfer_->status; }
const NameValues& StreamResponse::headers() const { return transfer_->headers; }

std::string_view StreamResponse::read_chunk(std::size_t max_bytes) {
  if (max_bytes == 0) max_bytes = 1;
  detail::Transfer& t = *transfer_;
  if (t.aborted) throw ClosedError("The HTTPS connection was closed");
  auto hand_out = [&]() -> std::string_view {
    const std::size_t n = std::min(max_bytes, t.pending.size() - t.pending_pos);
    std::string_view view(t.pending.data() + t.pending_pos, n);
    t.pending_pos += n;
    return view;
  };
  if (t.pending_pos < t.pending.size()) return hand_out();

  std::lock_guard lock(t.core->drive_mutex);
  t.pending.clear();  // keeps its capacity: no allocation per chunk
  t.pending_pos = 0;
  if (t.paused && t.easy && t.in_multi) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may deliver data at once
  }
  if (t.pending.empty() && !t.done) t.drive([&] { return !t.pending.empty(); });
  if (!t.pending.empty()) return hand_out();
  // Done and drained.
  if (t.result != CURLE_OK) {
    const CURLcode result = t.result;
    t.detach();
    t.result = result;
    t.throw_result();
  }
  t.detach();
  return {};
}

std::string StreamResponse::read_all() {
  std::string out;
  for (;;) {
    const std::string_view chunk = read_chunk(64 * 1024);
    if (chunk.empty()) return out;
    out.append(chunk);
  }
}

void StreamResponse::close() noexcept {
  detail::Transfer& t = *transfer_;
  if (t.aborted.exchange(true)) return;
  t.core->wake();
  // When nobody is driving, drop the connection right away; otherwise the
  // driver sees the flag and does it.
  std::unique_lock lock(t.core->drive_mutex, std::try_to_lock);
  if (lock.owns_lock()) t.detach();
}

bool StreamResponse::closed() const noexcept { return transfer_->aborted; }

// ---------------------------------------------------------------- PinnedSession

PinnedSession::PinnedSession(std::string fingerprint)
    : core_(std::make_shared<detail::SessionCore>(std::move(fingerprint))) {}

// Dropping a session does not cut a body that is still being streamed from
// it (a download may outlive the per-thread store that held its session);
// the connections go when the last response does.
PinnedSession::~PinnedSession() = default;

const PinnedTlsAdapter& PinnedSession::adapter() const { return core_->adapter; }

std::shared_ptr<StreamResponse> PinnedSession::get_stream(const std::string& url, const RequestOptions& options) {
  auto transfer = std::make_shared<detail::Transfer>(core_);
  {
    std::lock_guard lock(core_->drive_mutex);
    transfer->start(url, options, true);
    transfer->drive([&] { return transfer->headers_complete; });
    // A body that breaks right after the head still yields the reply: its
    // bytes come first, the error at the end of them.
    if (!transfer->headers_complete) {
      transfer->detach();
      if (transfer->result != CURLE_OK) transfer->throw_result();
      throw HttpError("The connection to " + transfer->url + " ended before a reply");
    }
  }
  return std::make_shared<StreamResponse>(std::move(transfer));
}

Response PinnedSession::get(const std::string& url, const RequestOptions& options) {
  if (options.stream) {
    Response r;
    r.stream = get_stream(url, options);
    r.status = r.stream->status();
    r.headers = r.stream->headers();
    return r;
  }
  detail::Transfer transfer(core_);
  std::lock_guard lock(core_->drive_mutex);
  transfer.start(url, options, false);
  transfer.drive([] { return false; });
  if (transfer.result != CURLE_OK) {
    transfer.detach();
    transfer.throw_result();
  }
  Response r;
  r.status = transfer.status;
  r.headers = std::move(transfer.headers);
  r.text = std::move(transfer.body);
  transfer.detach();
  return r;
}

void PinnedSession::close() noexcept {
  if (core_->closed.exchange(true)) return;
  core_->wake();
  std::unique_lock lock(core_->drive_mutex, std::try_to_lock);
  if (lock.owns_lock()) core_->shutdown_locked_free();
}

}  // namespace velquora::link
