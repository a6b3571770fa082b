// How a PinnedTlsAdapter's pin gets into a libcurl transfer. Internal to
// the HTTP client.
//
// Two gates, each enough on its own to keep a request from a foreign peer:
// - inside the handshake, an OpenSSL certificate callback compares the
//   SHA-256 of the whole DER certificate with the pin and aborts the
//   handshake on a mismatch, and marks the connection as checked;
// - right before the request is written, the connection must carry that
//   mark. A connection whose handshake skipped the callback (the option did
//   not take, another TLS library, a resumed session) never carries it.
#pragma once

#include <curl/curl.h>

#include <string>

#include "link/http_client.h"

namespace velquora::link::detail {

// The verdict of one transfer's handshakes: the checks write a readable
// failure here (both fingerprints) so the caller can report it instead of
// libcurl's generic "certificate verify failed".
struct PinCheck {
  const PinnedTlsAdapter* adapter = nullptr;
  std::string failure;
};

// Sets the TLS and environment options of one easy handle. Throws TlsError
// when any of them cannot be set: such a handle must not connect. check
// must outlive the transfer.
void install_pin(CURL* easy, const PinnedTlsAdapter& adapter, PinCheck& check);

// The second gate, for a TLS connection that is about to carry a request:
// true when its handshake passed check.adapter's pin; otherwise false with
// check.failure filled.
bool connection_passed_pin(CURL* easy, PinCheck& check);

// Whether libcurl's TLS library, as curl_version_info names it, is the
// OpenSSL whose major version the callbacks were built against.
bool is_openssl_backend(const char* ssl_version, int major_version);
// Throws TlsError unless the loaded libcurl does its TLS with that OpenSSL.
void require_openssl_backend();

}  // namespace velquora::link::detail
