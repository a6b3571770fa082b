// libcurl plumbing shared by the pinned TLS wiring and the transfer
// machinery: owning handles, option setting whose result is always looked
// at, and a seam through which tests make chosen libcurl calls fail.
// Internal to the HTTP client; callers include http_client.h only.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>

namespace velquora::link::detail {

struct CurlEasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiCleanup>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

// Appends one line; the list is unchanged when libcurl cannot allocate.
inline bool append_line(CurlSlistPtr& list, const char* line) noexcept {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (head == nullptr) return false;
  (void)list.release();  // head is the old head, or the first node
  list.reset(head);
  return true;
}

// Test seam, null in the program. setopt sees every option that
// set_option is asked to set; returning true skips the real call and makes
// `result` its outcome (CURLE_OK included: an option silently not applied).
// A non-OK `multi` result replaces the multi call that drives a
// transfer (the call is not made).
enum class MultiCall { perform, poll };
struct CurlFaults {
  std::atomic<bool (*)(CURLoption option, CURLcode& result)> setopt{nullptr};
  std::atomic<CURLMcode (*)(MultiCall call)> multi{nullptr};
};
inline CurlFaults curl_faults;

template <typename T>
CURLcode set_option(CURL* easy, CURLoption option, T value) noexcept {
  if (auto* fault = curl_faults.setopt.load(std::memory_order_relaxed)) {
    CURLcode forced = CURLE_OK;
    if (fault(option, forced)) return forced;
  }
  return curl_easy_setopt(easy, option, value);
}

}  // namespace velquora::link::detail
