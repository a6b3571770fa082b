#include "link/curl_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "link/message_url.h"
#include "link/openssl_util.h"

namespace velquora::link::detail {

namespace {

// Unread bytes a streamed body may hold before the transfer is paused: a
// few frames of the screen stream, and the bound on what a body that nobody
// reads can take.
constexpr std::size_t pending_limit = 1 << 20;

// An unstreamed body up to this size grows as any string does; past it, see
// Transfer::reserve_body.
constexpr std::size_t small_body = 64 * 1024;

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

template <typename Call>
CURLMcode run_multi(MultiCall which, Call&& call) {
  if (auto* fault = curl_faults.multi.load(std::memory_order_relaxed)) {
    const CURLMcode forced = fault(which);
    if (forced != CURLM_OK) return forced;
  }
  return call();
}

}  // namespace

// ---------------------------------------------------------------- SessionCore

SessionCore::SessionCore(std::string fingerprint) : adapter(std::move(fingerprint)) {
  init_process();
  require_openssl_backend();
  multi.reset(curl_multi_init());
  if (!multi) throw HttpError("Could not create an HTTP session");
}

SessionCore::~SessionCore() {
  shutdown_locked_free();
}

void SessionCore::shutdown_locked_free() noexcept {
  for (Transfer* t : transfers) {
    if (t->in_multi && multi) curl_multi_remove_handle(multi.get(), t->easy.get());
    t->in_multi = false;
    if (!t->done) {
      t->done = true;
      t->result = CURLE_ABORTED_BY_CALLBACK;
    }
  }
  transfers.clear();
  idle.clear();
  std::lock_guard lock(wake_mutex);
  multi.reset();
}

void SessionCore::wake() noexcept {
  std::lock_guard lock(wake_mutex);
  if (multi) curl_multi_wakeup(multi.get());
}

CurlEasyPtr SessionCore::take_easy() {
  if (!idle.empty()) {
    CurlEasyPtr easy = std::move(idle.back());
    idle.pop_back();
    return easy;
  }
  CurlEasyPtr easy(curl_easy_init());
  if (!easy) throw HttpError("Could not create an HTTP request");
  return easy;
}

// ---------------------------------------------------------------- Transfer

Transfer::~Transfer() {
  std::lock_guard lock(core->drive_mutex);
  detach();
}

void Transfer::detach() noexcept {
  auto& list = core->transfers;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (in_multi && core->multi) curl_multi_remove_handle(core->multi.get(), easy.get());
  in_multi = false;
  if (easy && core->multi && !core->closed) {
    // Back to the pool, cleared of every pointer into this transfer; its
    // connection (if complete) stays in the multi handle's cache.
    curl_easy_reset(easy.get());
    try {
      core->idle.push_back(std::move(easy));
    } catch (...) {
      // Left with this transfer, which frees it.
    }
  }
}

void Transfer::run(const std::string& target, const RequestOptions& options, bool want_stream) {
  std::lock_guard lock(core->drive_mutex);
  start(target, options, want_stream);
  if (!want_stream) {
    drive(Until::done);
    detach();
    if (result != CURLE_OK) throw_result();
    return;
  }
  drive(Until::headers);
  // A body that breaks right after the head still yields the reply: its
  // bytes come first, the error at the end of them.
  if (!headers_complete) {
    detach();
    if (result != CURLE_OK) throw_result();
    throw HttpError("The connection to " + shown_url + " ended before a reply");
  }
}

std::string_view Transfer::next_chunk(std::size_t max_bytes) {
  if (max_bytes == 0) max_bytes = 1;
  if (aborted) throw ClosedError("The HTTPS connection was closed");
  const auto hand_out = [&]() -> std::string_view {
    const std::size_t n = std::min(max_bytes, pending.size() - pending_pos);
    const std::string_view view(pending.data() + pending_pos, n);
    pending_pos += n;
    return view;
  };
  if (pending_pos < pending.size()) return hand_out();

  std::lock_guard lock(core->drive_mutex);
  pending.clear();  // keeps its capacity: no allocation per chunk
  pending_pos = 0;
  if (paused && easy && in_multi) {
    paused = false;
    const CURLcode resumed = curl_easy_pause(easy.get(), CURLPAUSE_CONT);  // may deliver data at once
    if (resumed != CURLE_OK) {
      detach();
      throw HttpError("HTTPS request to " + shown_url + " failed: the body could not be resumed (" +
                      curl_easy_strerror(resumed) + ")");
    }
  }
  if (pending.empty() && !done) drive(Until::body_bytes);
  if (!pending.empty()) return hand_out();
  // Done and drained.
  detach();
  if (result != CURLE_OK) throw_result();
  return {};
}

void Transfer::abort() noexcept {
  if (aborted.exchange(true)) return;
  core->wake();
  // When nobody is driving, drop the connection right away; otherwise the
  // driver sees the flag and does it.
  std::unique_lock lock(core->drive_mutex, std::try_to_lock);
  if (lock.owns_lock()) detach();
}

void Transfer::start(const std::string& target, const RequestOptions& options, bool want_stream) {
  if (core->closed || !core->multi) throw ClosedError("The HTTPS session is closed");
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
  shown_url = url_for_messages(url);
  // Everything but an explicit plain-HTTP URL must pass the pin.
  tls = !(url.size() >= 7 && ascii_iequals(std::string_view(url).substr(0, 7), "http://"));
  for (const auto& [name, value] : options.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append_line(header_list, line.c_str())) throw HttpError("Could not build the request to " + shown_url);
  }
  read_timeout_sec = options.read_timeout_sec;
  max_body_bytes = want_stream ? 0 : options.max_body_bytes;

  easy = core->take_easy();
  CURL* const e = easy.get();
  const auto need = [this](CURLcode code, const char* what) {
    if (code != CURLE_OK)
      throw HttpError("Could not set up the HTTPS request to " + shown_url + " (" + what +
                      "): " + curl_easy_strerror(code));
  };
  need(set_option(e, CURLOPT_URL, url.c_str()), "URL");
  need(set_option(e, CURLOPT_PRIVATE, static_cast<void*>(this)), "request data");
  need(set_option(e, CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf)), "error buffer");
  need(set_option(e, CURLOPT_NOSIGNAL, 1L), "signals");
  need(set_option(e, CURLOPT_HTTPGET, 1L), "method");
  need(set_option(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)), "HTTP version");
  need(set_option(e, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
  need(set_option(e, CURLOPT_PROTOCOLS_STR, "https,http"), "protocols");
  need(set_option(e, CURLOPT_USERAGENT, "Velquora-Desktop-Viewer/1.2"), "user agent");
  need(set_option(e, CURLOPT_HTTPHEADER, header_list.get()), "headers");
  need(set_option(e, CURLOPT_BUFFERSIZE, 64L * 1024), "buffer size");
  need(set_option(e, CURLOPT_TCP_NODELAY, 1L), "TCP no-delay");
  // "" offers every coding this libcurl can decode.
  if (options.decode_content) need(set_option(e, CURLOPT_ACCEPT_ENCODING, ""), "content coding");
  if (options.connect_timeout_sec > 0)
    need(set_option(e, CURLOPT_CONNECTTIMEOUT_MS,
                    std::max(1L, static_cast<long>(options.connect_timeout_sec * 1000.0 + 0.5))),
         "connect time-out");
  if (options.total_timeout_sec > 0)
    need(set_option(e, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(options.total_timeout_sec * 1000.0 + 0.5))),
         "time-out");
  need(set_option(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header), "header callback");
  need(set_option(e, CURLOPT_HEADERDATA, static_cast<void*>(this)), "header callback data");
  need(set_option(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body), "body callback");
  need(set_option(e, CURLOPT_WRITEDATA, static_cast<void*>(this)), "body callback data");
  // The pin's second gate runs in on_prereq.
  const auto need_pin = [](CURLcode code, const char* what) {
    if (code != CURLE_OK)
      throw TlsError(std::string("Pinned TLS could not be set up (") + what + "): " + curl_easy_strerror(code));
  };
  need_pin(set_option(e, CURLOPT_PREREQFUNCTION, &Transfer::on_prereq), "connection check");
  need_pin(set_option(e, CURLOPT_PREREQDATA, static_cast<void*>(this)), "connection check data");
  install_pin(e, core->adapter, check);

  const CURLMcode added = curl_multi_add_handle(core->multi.get(), e);
  if (added != CURLM_OK)
    throw HttpError("Could not start the HTTPS request to " + shown_url + ": " + curl_multi_strerror(added));
  in_multi = true;
  core->transfers.push_back(this);
}

int Transfer::on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // The connection is up (new and checked, or kept alive): the request may
  // go only where the pin was met. The read clock starts now.
  try {
    if (t->tls && !connection_passed_pin(t->easy.get(), t->check)) return CURL_PREREQFUNC_ABORT;
  } catch (...) {
    return CURL_PREREQFUNC_ABORT;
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
  try {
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
        if (t->max_body_bytes != 0 && cl > 0 && static_cast<unsigned long long>(cl) > t->max_body_bytes) {
          t->body_too_large = true;
          return 0;  // refused before a byte of the body is read
        }
        if (cl > 0 && cl < (64ll << 20)) t->body.reserve(static_cast<std::size_t>(cl));
      }
    }
  } catch (...) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return len;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  t->headers_complete = true;
  try {
    if (!t->streamed) {
      if (t->max_body_bytes != 0 && len > t->max_body_bytes - std::min(t->max_body_bytes, t->body.size())) {
        t->body_too_large = true;
        return 0;
      }
      if (t->max_body_bytes != 0 && t->body.size() + len > t->body.capacity()) t->reserve_body(t->body.size() + len);
      t->body.append(data, len);
      return len;
    }
    if (t->pending.size() - t->pending_pos + len > pending_limit && t->pending.size() > t->pending_pos) {
      // Nobody is reading fast enough: stop reading the socket until they do.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.insert(t->pending.end(), data, data + len);
  } catch (...) {
    return 0;
  }
  return len;
}

void Transfer::reserve_body(std::size_t bytes) {
  // A large body of unannounced size under a limit gets the whole limit at
  // once: it is never copied while it grows (which would hold it twice),
  // pages it does not fill are never touched, and a block that large is
  // mapped from the system and goes back to it when freed rather than
  // staying in the heap. A Content-Length reserves its own size instead.
  if (max_body_bytes != 0 && bytes > small_body) bytes = std::max(bytes, max_body_bytes);
  body.reserve(bytes);
}

void Transfer::fail_closed() {
  detach();
  throw ClosedError("The HTTPS connection was closed");
}

void Transfer::fail_multi(const char* what, CURLMcode code) {
  detach();
  throw HttpError("HTTPS request to " + shown_url + " failed: " + what + " (" + curl_multi_strerror(code) + ")");
}

void Transfer::throw_result() {
  if (!check.failure.empty()) throw TlsError(check.failure);
  if (body_too_large) {
    body.clear();
    body.shrink_to_fit();
    throw HttpError("The reply from " + shown_url + " is larger than " + std::to_string(max_body_bytes) + " bytes");
  }
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  text = without_url_secrets(annotate_openssl_text(std::move(text)), url);
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TimeoutError("Connection to " + shown_url + " timed out: " + text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw TlsError("TLS connection to " + shown_url + " failed: " + text);
    case CURLE_ABORTED_BY_CALLBACK:
      throw ClosedError("The HTTPS connection was closed");
    default:
      throw HttpError("HTTPS request to " + shown_url + " failed: " + text);
  }
}

void Transfer::drive(Until until) {
  const auto wait_start = Clock::now();
  const auto reached = [&] {
    switch (until) {
      case Until::headers:
        return headers_complete;
      case Until::body_bytes:
        return !pending.empty();
      case Until::done:
        break;
    }
    return false;
  };
  for (;;) {
    if (aborted || core->closed || !core->multi) fail_closed();
    int running = 0;
    const CURLMcode performed =
        run_multi(MultiCall::perform, [&] { return curl_multi_perform(core->multi.get(), &running); });
    if (performed != CURLM_OK) fail_multi("the transfer could not proceed", performed);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(core->multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      if (curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv) != CURLE_OK) continue;
      if (auto* t = static_cast<Transfer*>(priv)) {
        t->done = true;
        t->result = msg->data.result;
      }
    }
    if (done || reached()) return;
    if (aborted || core->closed) fail_closed();

    int wait_ms = 1000;
    if (connected && !paused && read_timeout_sec > 0) {
      const auto since = std::max(last_activity, wait_start);
      const auto deadline =
          since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(read_timeout_sec));
      const auto now = Clock::now();
      if (now >= deadline) {
        detach();
        throw TimeoutError("Read timed out: no data from " + shown_url + " for " + seconds_text(read_timeout_sec) +
                           " s");
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait_ms = static_cast<int>(std::min<long long>(ms, wait_ms));
    }
    const CURLMcode polled =
        run_multi(MultiCall::poll, [&] { return curl_multi_poll(core->multi.get(), nullptr, 0, wait_ms, nullptr); });
    if (polled != CURLM_OK) fail_multi("waiting for the connection failed", polled);
  }
}

}  // namespace velquora::link::detail
