// Small OpenSSL helpers shared by the certificate fetch and the HTTP client.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

namespace velquora::link::detail {

struct SslCtxFree {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// "[SSL: WRONG_VERSION_NUMBER] wrong version number" for an OpenSSL error
// code: the reason in upper case with underscores (the form users search
// for), then OpenSSL's own reason text.
std::string describe_openssl_error(unsigned long code);

// Drains the calling thread's OpenSSL error queue into one text (the first,
// most specific error), or "" when it is empty.
std::string take_openssl_errors();

// libcurl words OpenSSL failures as "...error:0A00010B:SSL routines::wrong
// version number"; this puts the bracketed reason name in front of such a
// text so every TLS failure reads the same whichever layer saw it.
std::string annotate_openssl_text(std::string text);

// True for a dotted IPv4 or an IPv6 literal: such names are not sent as SNI.
bool is_ip_literal(std::string_view host);

}  // namespace velquora::link::detail
