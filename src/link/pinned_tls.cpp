// The pin itself: PinnedTlsAdapter's comparison and the OpenSSL callbacks
// that apply it inside libcurl's handshakes.
#include "link/pinned_tls.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <string_view>

#include "link/curl_support.h"

namespace velquora::link {

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PinnedTlsAdapter::PinnedTlsAdapter(std::string fp) : fingerprint(lowered(std::move(fp))) {
  if (!from_hex(fingerprint, digest_)) throw TlsError("Invalid pinned TLS fingerprint: " + fingerprint);
}

bool PinnedTlsAdapter::matches_digest(std::span<const unsigned char> presented) const noexcept {
  // The length is no secret; the bytes are compared in constant time.
  return presented.size() == digest_.size() && CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

bool PinnedTlsAdapter::matches(const unsigned char* der, std::size_t size, std::string& failure) const {
  const Sha256 presented = sha256(der, size);
  if (matches_digest(presented)) return true;
  failure = "TLS certificate fingerprint mismatch: expected " + fingerprint + ", presented " + to_hex(presented);
  return false;
}

namespace detail {

namespace {

std::string no_certificate_text(const PinnedTlsAdapter& adapter) {
  return "TLS certificate fingerprint mismatch: expected " + adapter.fingerprint +
         ", but the peer presented no certificate";
}

// The SSL slot that marks a connection whose handshake passed the pin; it
// holds the adapter whose pin it passed.
int pin_mark_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int verify_certificate(X509_STORE_CTX* store, void* arg) noexcept {
  auto* check = static_cast<PinCheck*>(arg);
  bool ok = false;
  if (check != nullptr && check->adapter != nullptr) {
    try {
      X509* leaf = X509_STORE_CTX_get0_cert(store);
      unsigned char* der = nullptr;
      const int len = leaf ? i2d_X509(leaf, &der) : -1;
      if (len <= 0) {
        check->failure = no_certificate_text(*check->adapter);
      } else {
        ok = check->adapter->matches(der, static_cast<std::size_t>(len), check->failure);
      }
      OPENSSL_free(der);
      if (ok) {
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        ok = ssl != nullptr &&
             SSL_set_ex_data(ssl, pin_mark_index(), const_cast<PinnedTlsAdapter*>(check->adapter)) == 1;
        if (!ok) check->failure = "The TLS certificate pin could not be recorded for the connection";
      }
    } catch (...) {
      ok = false;
      check->failure = "The TLS certificate could not be checked against the pin";
    }
  }
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

CURLcode ssl_ctx_function(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* check = static_cast<PinCheck*>(user);
  if (ctx == nullptr || check == nullptr || check->adapter == nullptr || pin_mark_index() < 0)
    return CURLE_SSL_CERTPROBLEM;
  // With VERIFYPEER off libcurl sets SSL_VERIFY_NONE, under which OpenSSL
  // ignores the callback's refusal; VERIFY_PEER makes the refusal abort the
  // handshake. The callback replaces chain building entirely, so no CA
  // store is ever consulted.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_certificate, user);
  // No key log file from the environment either.
  SSL_CTX_set_keylog_callback(ctx, nullptr);
  // The callback's data belongs to the transfer that opened the connection;
  // a renegotiation on a kept-alive connection would call it for a later
  // one. The phone never needs renegotiation.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return CURLE_OK;
}

}  // namespace

void install_pin(CURL* easy, const PinnedTlsAdapter& adapter, PinCheck& check) {
  check.adapter = &adapter;
  check.failure.clear();
  const auto need = [](CURLcode result, const char* what) {
    if (result != CURLE_OK)
      throw TlsError(std::string("Pinned TLS could not be set up (") + what + "): " + curl_easy_strerror(result));
  };
  need(set_option(easy, CURLOPT_SSL_VERIFYPEER, 0L), "peer verification");
  need(set_option(easy, CURLOPT_SSL_VERIFYHOST, 0L), "host name verification");
  need(set_option(easy, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_function), "certificate check");
  need(set_option(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&check)), "certificate check data");
  // A resumed session skips the certificate callback: every new connection
  // must do a full handshake.
  need(set_option(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L), "TLS session cache");
  // No CA bundle at all (neither the built-in path nor CURL_CA_BUNDLE or
  // SSL_CERT_FILE); loading one would only cost time.
  need(set_option(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)), "CA bundle");
  need(set_option(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)), "CA folder");
  // No proxy of any kind from the environment, no netrc credentials.
  need(set_option(easy, CURLOPT_PROXY, ""), "proxy");
  need(set_option(easy, CURLOPT_NOPROXY, "*"), "proxy exceptions");
  need(set_option(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)), "netrc");
}

bool connection_passed_pin(CURL* easy, PinCheck& check) {
  if (check.adapter == nullptr) {
    check.failure = "The TLS certificate pin is not installed";
    return false;
  }
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    check.failure = "The TLS certificate pin cannot be checked on this connection";
    return false;
  }
  const SSL* ssl = static_cast<const SSL*>(info->internals);
  // A peer without any certificate never reaches the certificate callback.
  if (SSL_get0_peer_certificate(ssl) == nullptr) {
    check.failure = no_certificate_text(*check.adapter);
    return false;
  }
  if (SSL_get_ex_data(ssl, pin_mark_index()) != check.adapter) {
    check.failure = "The TLS certificate of this connection was not checked against the pin";
    return false;
  }
  return true;
}

bool is_openssl_backend(const char* ssl_version, int major_version) {
  if (ssl_version == nullptr) return false;
  std::string_view rest(ssl_version);
  constexpr std::string_view prefix = "OpenSSL/";
  if (!rest.starts_with(prefix)) return false;
  rest.remove_prefix(prefix.size());
  long major = 0;
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(rest[digits])))
    major = major * 10 + (rest[digits++] - '0');
  if (digits == 0 || (digits < rest.size() && rest[digits] != '.')) return false;
  return major == major_version;
}

void require_openssl_backend() {
  static const std::string in_use = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return std::string(info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "");
  }();
  if (!is_openssl_backend(in_use.c_str(), OPENSSL_VERSION_MAJOR))
    throw TlsError("Pinned TLS needs libcurl with OpenSSL " + std::to_string(OPENSSL_VERSION_MAJOR) +
                   "; the loaded libcurl uses " + (in_use.empty() ? std::string("no TLS library") : in_use));
}

}  // namespace detail

}  // namespace velquora::link
