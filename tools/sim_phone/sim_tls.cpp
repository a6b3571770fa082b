// The simulated phone's TLS: its self-signed certificates, the server
// contexts and the server side of the handshake.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <stdexcept>

#include "link/tls_identity.h"
#include "sim_phone_internal.h"

namespace velquora::sim {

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
  // Clearing the top bit keeps the random serial a positive DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Validity starts an hour in the past so a client whose clock runs slightly behind still accepts
  // the certificate, and ends a year from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The issuer is the subject itself, which makes the certificate self-signed under its own key.
  X509_set_issuer_name(x, name);
  if (X509_sign(x, c.key.get(), EVP_sha256()) <= 0) throw std::runtime_error("sim phone: certificate signing failed");
  // i2d_X509 is called twice: first with null to get the length, then to write into der. The
  // second call advances out, so the copy keeps der.data().
  const int len = i2d_X509(x, nullptr);
  c.der.resize(static_cast<std::size_t>(len));
  unsigned char* out = c.der.data();
  i2d_X509(x, &out);
  c.fingerprint = link::certificate_fingerprint(c.der);
  return c;
}

// Throws unless the context takes the certificate and the matching key.
std::shared_ptr<SSL_CTX> make_server_ctx(const Certificate& c, const unsigned char (&ticket_keys)[80]) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), link::detail::SslCtxFree{});
  if (!ctx || SSL_CTX_use_certificate(ctx.get(), c.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), c.key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    throw std::runtime_error("sim phone: TLS context set-up failed");
  static const unsigned char sid_ctx[] = "velquora-sim";
  // sizeof minus one leaves out the string's terminating NUL.
  SSL_CTX_set_session_id_context(ctx.get(), sid_ctx, sizeof sid_ctx - 1);
  // sizeof on the array reference is 80, the whole key block. The const_cast only satisfies the
  // non-const parameter of the OpenSSL setter.
  SSL_CTX_set_tlsext_ticket_keys(ctx.get(), const_cast<unsigned char*>(ticket_keys), sizeof ticket_keys);
  // Partial writes let SSL_write return after part of a buffer, and a moving buffer lets a retried
  // write pass a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// The socket waits between handshake steps, so a stop of the phone (wait returns false) or any
// other error marks the connection broken.
bool Connection::Io::accept_tls(SSL_CTX* ctx) {
  ssl.reset(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
    broken = true;
    return false;
  }
  for (;;) {
    const int r = SSL_accept(ssl.get());
    if (r == 1) return true;
    const int e = SSL_get_error(ssl.get(), r);
    if ((e == SSL_ERROR_WANT_READ && wait(POLLIN)) || (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT))) continue;
    broken = true;
    return false;
  }
}

}  // namespace velquora::sim
