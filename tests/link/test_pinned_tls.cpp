// The pin comparison, the TLS library check and the way error texts name
// URLs: pure logic, no network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/http_client.h"
#include "link/message_url.h"
#include "link/pinned_tls.h"
#include "sim_phone.h"

namespace velquora::link {
namespace {

TEST(PinComparison, OnlyTheExactDigestIsAccepted) {
  Sha256 pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<unsigned char>(0x5b + 37 * i);
  const PinnedTlsAdapter adapter(to_hex(pin));
  EXPECT_TRUE(adapter.matches_digest(pin));

  // One byte off, at every position, by its lowest bit, its highest bit and
  // all bits.
  for (std::size_t pos = 0; pos < pin.size(); ++pos) {
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      Sha256 presented = pin;
      presented[pos] ^= flip;
      EXPECT_FALSE(adapter.matches_digest(presented)) << "byte " << pos << " xor " << int{flip};
    }
  }

  // Other lengths, the pin's own bytes as their prefix or the other way round.
  const std::vector<unsigned char> longer = [&] {
    std::vector<unsigned char> v(pin.begin(), pin.end());
    v.push_back(0);
    return v;
  }();
  const std::vector<unsigned char> shorter(pin.begin(), pin.end() - 1);
  const std::vector<unsigned char> sha512_length = [&] {
    std::vector<unsigned char> v(pin.begin(), pin.end());
    v.insert(v.end(), pin.begin(), pin.end());
    return v;
  }();
  EXPECT_FALSE(adapter.matches_digest(longer));
  EXPECT_FALSE(adapter.matches_digest(shorter));
  EXPECT_FALSE(adapter.matches_digest(sha512_length));
  EXPECT_FALSE(adapter.matches_digest({}));
}

TEST(PinComparison, CertificateIsComparedByTheDigestOfItsWholeDer) {
  const sim::Certificate phone = sim::Certificate::generate("phone");
  const sim::Certificate other = sim::Certificate::generate("phone");  // same name, other key
  const PinnedTlsAdapter adapter(phone.fingerprint);

  std::string failure;
  EXPECT_TRUE(adapter.matches(phone.der.data(), phone.der.size(), failure));
  EXPECT_EQ(failure, "");

  EXPECT_FALSE(adapter.matches(other.der.data(), other.der.size(), failure));
  EXPECT_NE(failure.find(phone.fingerprint), std::string::npos) << failure;
  EXPECT_NE(failure.find(other.fingerprint), std::string::npos) << failure;

  // The same certificate with one byte of its signature changed.
  std::vector<unsigned char> tampered = phone.der;
  tampered.back() ^= 0x01;
  EXPECT_FALSE(adapter.matches(tampered.data(), tampered.size(), failure));
}

TEST(TlsBackendCheck, OnlyTheOpenSslOfOurMajorVersionServes) {
  struct Case {
    const char* ssl_version;
    bool accepted;
  };
  const Case cases[] = {
      {"OpenSSL/3.0.19", true},
      {"OpenSSL/3", true},
      {"OpenSSL/3.2.1", true},
      {"OpenSSL/1.1.1w", false},
      {"OpenSSL/30.0.1", false},
      {"OpenSSL/3x", false},
      {"OpenSSL/", false},
      {"openssl/3.0.19", false},
      {"GnuTLS/3.7.9", false},
      {"NSS/3.87", false},
      {"LibreSSL/3.8.2", false},
      {"BoringSSL", false},
      {"(OpenSSL/3.0.19) GnuTLS/3.7.9", false},  // built with both, GnuTLS chosen
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::is_openssl_backend(c.ssl_version, 3), c.accepted) << (c.ssl_version ? c.ssl_version : "null");
  EXPECT_FALSE(detail::is_openssl_backend("OpenSSL/3.0.19", 4));
}

TEST(TlsBackendCheck, TheLoadedLibcurlIsTheOpenSslFlavour) {
  // This process also loads libcurl-gnutls (through the image libraries);
  // the HTTP client must still be bound to the OpenSSL flavour.
  EXPECT_NO_THROW(detail::require_openssl_backend());
}

TEST(MessageUrl, ShowsSchemeHostPortAndPathOnly) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://127.1.2.3:8081/back?control_token=abc", "https://127.1.2.3:8081/back"},
      {"https://127.1.2.3:8080/stream?pin=482913", "https://127.1.2.3:8080/stream"},
      {"https://127.1.2.3:8081/file/download?control_token=a&transfer=b&token=c&id=d",
       "https://127.1.2.3:8081/file/download"},
      {"https://127.1.2.3:8081/p#control_token=abc", "https://127.1.2.3:8081/p"},
      {"https://127.1.2.3:8081?control_token=abc", "https://127.1.2.3:8081/"},
      {"https://127.1.2.3:8081", "https://127.1.2.3:8081/"},
      {"https://127.1.2.3:8081/a/b?c=d/e", "https://127.1.2.3:8081/a/b"},
      {"https://anna:hunter22@127.1.2.3:8081/x?y=z", "https://127.1.2.3:8081/x"},
      {"https://a@b:c@127.1.2.3:8081/x", "https://127.1.2.3:8081/x"},
      {"HTTPS://Phone.local/x", "https://Phone.local:443/x"},
      {"http://10.0.0.2/x?y=1", "http://10.0.0.2:80/x"},
      {"https://[::1]:8081/x?t=1", "https://[::1]:8081/x"},
      // Nothing that cannot be taken apart safely is shown at all.
      {"https://anna:hunter22?x@127.1.2.3/", "(invalid URL)"},
      {"https://127.1.2.3:80a/x?t=1", "(invalid URL)"},
      {"https://[::1/x?t=1", "(invalid URL)"},
      {"https:///x?t=1", "(invalid URL)"},
      {"127.1.2.3:8081/x?control_token=abc", "(invalid URL)"},
      {"", "(invalid URL)"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::url_for_messages(c.url), c.shown) << c.url;
}

TEST(MessageUrl, LibcurlTextsLoseTheUrlsSecretParts) {
  struct Case {
    const char* text;
    const char* url;
    const char* cleaned;
  };
  const Case cases[] = {
      {"rejected https://h:1/p?control_token=SECRET1234&x=1 now", "https://h:1/p?control_token=SECRET1234&x=1",
       "rejected https://h:1/p?(hidden) now"},
      {"bad control_token=SECRET1234 here", "https://h:1/p?x=1&control_token=SECRET1234", "bad (hidden) here"},
      {"bad value SECRET1234", "https://h:1/p?control_token=SECRET1234", "bad value (hidden)"},
      {"login anna:hunter22 failed", "https://anna:hunter22@h/p", "login (hidden) failed"},
      {"saw abcdef", "https://h/p#tok=abcdef", "saw (hidden)"},
      // Short values are no secrets and stay, so the text stays readable.
      {"Failed to connect to h port 8081 after 1 ms", "https://h:8081/p?x=1",
       "Failed to connect to h port 8081 after 1 ms"},
      {"Couldn't connect to server", "https://h:8081/p?control_token=SECRET1234", "Couldn't connect to server"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::without_url_secrets(c.text, c.url), c.cleaned) << c.text;
}

}  // namespace
}  // namespace velquora::link
