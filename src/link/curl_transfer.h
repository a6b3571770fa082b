// The libcurl machinery behind PinnedSession and StreamResponse: one multi
// handle per session, one transfer per GET, driven by the thread that made
// the request. Internal to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/curl_support.h"
#include "link/http_client.h"
#include "link/pinned_tls.h"

namespace velquora::link::detail {

struct Transfer;

struct SessionCore {
  // Throws TlsError when pinning is unavailable (bad pin, libcurl without
  // OpenSSL), HttpError when libcurl cannot make a multi handle.
  explicit SessionCore(std::string fingerprint);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // Frees the multi handle and everything in it. Callers make sure nobody
  // drives it (drive_mutex held, or no other reference left).
  void shutdown_locked_free() noexcept;
  // Ends a wait of the thread that drives the multi handle. Any thread.
  void wake() noexcept;
  // A fresh or recycled easy handle (recycled ones were reset).
  CurlEasyPtr take_easy();

  PinnedTlsAdapter adapter;
  CurlMultiPtr multi;
  std::mutex drive_mutex;  // held while the multi handle is used
  std::mutex wake_mutex;   // guards `multi` against wake() during shutdown
  std::atomic<bool> closed{false};
  std::vector<CurlEasyPtr> idle;     // reusable easy handles
  std::vector<Transfer*> transfers;  // added to the multi handle
};

struct Transfer {
  using Clock = std::chrono::steady_clock;

  explicit Transfer(std::shared_ptr<SessionCore> c) : core(std::move(c)) {}
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // --- for the requesting thread; each takes drive_mutex itself
  // Sends the request and returns once the reply's head is in (streamed)
  // or the whole reply is (not streamed). Throws as the failure demands.
  void run(const std::string& url, const RequestOptions& options, bool streamed);
  // The next streamed body bytes, at most max_bytes; empty at the end.
  std::string_view next_chunk(std::size_t max_bytes);
  // --- any thread
  void abort() noexcept;

  // --- below: drive_mutex held
  void start(const std::string& target, const RequestOptions& options, bool want_stream);
  enum class Until { headers, body_bytes, done };
  // Runs the multi handle until the condition holds or this transfer ends.
  void drive(Until until);
  void detach() noexcept;  // remove from the multi, recycle the easy handle
  // Room for the unstreamed body to hold that many bytes.
  void reserve_body(std::size_t bytes);
  [[noreturn]] void fail_closed();
  [[noreturn]] void fail_multi(const char* what, CURLMcode code);
  [[noreturn]] void throw_result();  // for a completed transfer with an error

  // --- libcurl callbacks
  static size_t on_header(char* data, size_t size, size_t n, void* user);
  static size_t on_body(char* data, size_t size, size_t n, void* user);
  static int on_prereq(void* user, char*, char*, int, int);

  std::shared_ptr<SessionCore> core;
  // Declared before easy, which points at them: easy goes first.
  CurlSlistPtr header_list;
  PinCheck check;
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlEasyPtr easy;
  std::string url;        // as requested; never put into a message
  std::string shown_url;  // url_for_messages(url)
  bool tls = false;       // https: the pin gates the request

  double read_timeout_sec = 0;
  std::size_t max_body_bytes = 0;  // 0: no limit (unstreamed bodies only)
  bool body_too_large = false;
  bool streamed = false;
  bool in_multi = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool connected = false;  // the request may now be sent
  bool headers_complete = false;
  bool paused = false;
  Clock::time_point last_activity{};
  std::atomic<bool> aborted{false};

  int status = 0;
  NameValues headers;
  std::string body;           // unstreamed body
  std::vector<char> pending;  // streamed body not yet handed out
  std::size_t pending_pos = 0;
};

}  // namespace velquora::link::detail
