#include "link/tls_identity.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>

#include "link/openssl_util.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "text/ascii.h"

namespace velquora::link {

void init_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A peer that goes away while we write must not kill the viewer.
    ::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(0, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// ---------------------------------------------------------------- openssl util

namespace detail {

std::string describe_openssl_error(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr || *reason == '\0') {
    char buf[64];
    std::snprintf(buf, sizeof buf, "OpenSSL error %08lX", code);
    return buf;
  }
  std::string name;
  for (const char* p = reason; *p; ++p) {
    const char c = *p;
    name += (c == ' ' || c == '-') ? '_' : ascii::to_upper(c);
  }
  const char* lib = ERR_lib_error_string(code);
  std::string prefix = "SSL";
  if (lib != nullptr && std::strcmp(lib, "SSL routines") != 0) prefix = lib;
  return "[" + prefix + ": " + name + "] " + reason;
}

std::string take_openssl_errors() {
  // The earliest error is the most specific one (later ones are "handshake
  // failed" wrappers).
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  return first == 0 ? std::string() : describe_openssl_error(first);
}

std::string annotate_openssl_text(std::string text) {
  // Look for "error:XXXXXXXX:" (8 hex digits) as OpenSSL 3 prints it.
  for (std::size_t pos = text.find("error:"); pos != std::string::npos; pos = text.find("error:", pos + 1)) {
    const std::size_t start = pos + 6;
    if (start + 9 > text.size() || text[start + 8] != ':') continue;
    unsigned long code = 0;
    bool ok = true;
    for (std::size_t i = start; i < start + 8; ++i) {
      const char c = text[i];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else {
        ok = false;
        break;
      }
      code = code * 16 + static_cast<unsigned long>(v);
    }
    if (!ok) continue;
    std::string described = describe_openssl_error(code);
    const std::size_t close = described.find(']');
    if (close == std::string::npos) return text;
    return described.substr(0, close + 1) + " " + text;
  }
  return text;
}

bool is_ip_literal(std::string_view host) {
  std::string h(host);
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace detail

// ---------------------------------------------------------------- digests

Sha256 sha256(const unsigned char* data, std::size_t size) {
  Sha256 out{};
  unsigned int len = 0;
  if (EVP_Digest(data, size, out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string to_hex(const Sha256& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return out;
}

bool from_hex(std::string_view text, Sha256& digest) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = ascii::hex_value(text[2 * i]), lo = ascii::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

std::string certificate_fingerprint(const std::vector<unsigned char>& certificate_der) {
  return to_hex(sha256(certificate_der));
}

std::string readable_fingerprint(const std::string& fingerprint) {
  std::string out;
  out.reserve(fingerprint.size() + fingerprint.size() / 2);
  for (std::size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i) out += ':';
    out.append(fingerprint, i, 2);
  }
  return out;
}

std::string tls_verification_code(const std::vector<unsigned char>& certificate_der) {
  const Sha256 d = sha256(certificate_der);
  const std::uint32_t head =
      (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(head % 1000000u));
  return std::string(digits, 3) + " " + std::string(digits + 3, 3);
}

// ---------------------------------------------------------------- certificate fetch

namespace {

using platform::Fd;

using Clock = std::chrono::steady_clock;

// Waits for the socket until deadline; false once it has passed.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the next call report it
  }
}

std::string endpoint_text(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

std::vector<unsigned char> fetch_tls_certificate(const std::string& device_ip, int port, FetchLimits limits) {
  init_process();
  const std::string where = endpoint_text(device_ip, port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(device_ip.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    throw std::runtime_error("Could not resolve " + device_ip + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  Fd sock(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw std::runtime_error(std::string("Could not create a socket: ") + std::strerror(errno));
  if (::connect(sock.get(), found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) throw std::runtime_error("Could not connect to " + where + ": " + std::strerror(errno));
    if (!wait_fd(sock.get(), POLLOUT, Clock::now() + limits.connect))
      throw std::runtime_error("Connection to " + where + " timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw std::runtime_error("Could not connect to " + where + ": " + std::strerror(err));
  }

  ERR_clear_error();
  detail::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw TlsError("Could not create a TLS context: " + detail::take_openssl_errors());
  // The handshake must complete whatever the phone presents: the user
  // judges the certificate by its code, not by a chain.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  detail::SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1)
    throw TlsError("Could not set up TLS: " + detail::take_openssl_errors());
  if (!detail::is_ip_literal(device_ip)) SSL_set_tlsext_host_name(ssl.get(), device_ip.c_str());

  // One deadline for all the handshake's waits: a peer that sends a byte
  // now and then must not hold the caller (the main thread) any longer.
  const auto handshake_deadline = Clock::now() + limits.handshake;
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!wait_fd(sock.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, handshake_deadline))
        throw TlsError("TLS handshake with " + where + " timed out");
      continue;
    }
    std::string why = detail::take_openssl_errors();
    if (why.empty())
      why = (e == SSL_ERROR_SYSCALL && errno != 0) ? std::strerror(errno) : "connection closed during the handshake";
    throw TlsError("TLS handshake with " + where + " failed: " + why);
  }

  std::vector<unsigned char> der;
  if (detail::X509Ptr cert(SSL_get1_peer_certificate(ssl.get())); cert) {
    const int len = i2d_X509(cert.get(), nullptr);
    if (len > 0) {
      der.resize(static_cast<std::size_t>(len));
      unsigned char* out = der.data();
      if (i2d_X509(cert.get(), &out) != len) der.clear();
    }
  }
  SSL_shutdown(ssl.get());  // one close_notify, never waited for
  ERR_clear_error();
  if (der.empty()) throw TlsError("Android did not present a TLS certificate");
  return der;
}

// ---------------------------------------------------------------- trust file

std::filesystem::path default_trust_file_path() {
  std::filesystem::path base;
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
    base = appdata;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    base = pw->pw_dir;
  }
  return base / "Dorvanel" / "Velquora" / trust_file_name;
}

namespace {

bool is_fingerprint_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!ascii::is_hex_digit(c)) return false;
  return true;
}

// Reading rules, lenient by design (a hand-edited file should not lock the
// user out, and nothing in it can widen trust beyond exact fingerprints):
// - the top level must be an object, else nothing;
// - "trusted_fingerprints" (the last one if repeated) is iterated: an
//   array yields its elements, an object its member names, a string its
//   single characters (so nothing qualifies), anything else nothing;
// - an element's text is a string as is, or a number's decimal form (only a
//   bare 64-digit integer can qualify); other elements never qualify;
// - a text qualifies when it is exactly 64 hex digits; it is folded to
//   lowercase. Other members ("schema" included) are never read.
class TrustSax {
 public:
  using json = nlohmann::json;
  std::set<std::string> result;

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(json::number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(std::to_string(v)); }
  bool number_float(json::number_float_t, const std::string& raw) {
    // Only an integer token keeps its digits in decimal form.
    bool integer = !raw.empty();
    for (char c : raw) integer = integer && c >= '0' && c <= '9';
    return scalar(integer ? std::optional<std::string>(raw) : std::nullopt);
  }
  bool string(std::string& s) {
    if (depth_ == 1 && in_target_) {
      // A string value iterates as single characters: none qualifies.
      in_target_ = false;
      return true;
    }
    return scalar(s);
  }
  bool binary(json::binary_t&) { return scalar(std::nullopt); }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    if (depth_ == 1) {
      in_target_ = (k == "trusted_fingerprints");
      if (in_target_) {
        // The last duplicate key wins.
        candidates_.clear();
        target_unusable_ = false;
      }
    } else if (depth_ == 2 && collecting_ && target_is_object_) {
      take(k);
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::set<std::string>> finish() {
    if (!top_is_object_ || target_unusable_) return std::nullopt;
    return std::move(candidates_);
  }

 private:
  bool open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (depth_ == 1 && in_target_) {
      collecting_ = true;
      target_is_object_ = object;
      in_target_ = false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) collecting_ = false;
    return true;
  }
  bool scalar(const std::optional<std::string>& text) {
    if (depth_ == 1) {
      // A scalar "trusted_fingerprints" cannot be iterated.
      if (in_target_) target_unusable_ = true;
      in_target_ = false;
    } else if (depth_ == 2 && collecting_ && !target_is_object_ && text) {
      take(*text);
    }
    return true;
  }
  void take(const std::string& text) {
    if (is_fingerprint_text(text)) candidates_.insert(ascii::lowered(text));
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool in_target_ = false;
  bool collecting_ = false;
  bool target_is_object_ = false;
  bool target_unusable_ = false;
  std::set<std::string> candidates_;
};

}  // namespace

std::optional<std::set<std::string>> parse_trust_file(std::string_view text) noexcept {
  try {
    // The JSON reader takes a NUL byte for the end of its input; no JSON
    // text holds one, so the rest would be ignored.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    TrustSax sax;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
    return sax.finish();
  } catch (...) {
    return std::nullopt;
  }
}

std::set<std::string> parse_trusted_fingerprints(std::string_view text) noexcept {
  return parse_trust_file(text).value_or(std::set<std::string>{});
}

namespace {

enum class TrustFileText { missing, unreadable, read };

TrustFileText read_trust_file_text(const std::filesystem::path& file, std::string& text) noexcept {
  try {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!std::filesystem::exists(status)) return TrustFileText::missing;
    std::ifstream in(file, std::ios::binary);
    if (!in) return TrustFileText::unreadable;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.bad() ? TrustFileText::unreadable : TrustFileText::read;
  } catch (...) {
    return TrustFileText::unreadable;
  }
}

// A file the reader had to count as empty although it may hold approvals:
// a regular file that cannot be read or is not a usable trust file.
bool is_unusable_trust_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  std::string text;
  switch (read_trust_file_text(file, text)) {
    case TrustFileText::missing:
      return false;
    case TrustFileText::unreadable:
      return true;
    case TrustFileText::read:
      return !parse_trust_file(text).has_value();
  }
  return false;
}

// Moves the file to the first free name of <name>.bad, <name>.bad.2, ... so
// that a later save cannot destroy the approvals it might hold.
void keep_unusable_trust_file(const std::filesystem::path& file) {
  constexpr int kMaxCopies = 1000;
  for (int n = 1; n <= kMaxCopies; ++n) {
    std::filesystem::path kept = file;
    kept += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    try {
      if (platform::rename_no_replace(file, kept)) return;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) return;  // gone meanwhile: nothing to keep
      throw;
    }
  }
  throw std::runtime_error("Could not keep a copy of the unreadable " + file.string() + ": too many copies");
}

}  // namespace

std::set<std::string> read_trusted_fingerprints(const std::filesystem::path& file) noexcept {
  std::string text;
  if (read_trust_file_text(file, text) != TrustFileText::read) return {};
  return parse_trusted_fingerprints(text);
}

std::string format_trust_file(const std::set<std::string>& fingerprints, std::string_view line_end) {
  std::vector<const std::string*> valid;
  for (const auto& f : fingerprints)
    if (is_fingerprint_text(f) && ascii::lowered(f) == f) valid.push_back(&f);  // std::set is already sorted
  std::string out;
  out.reserve(64 + valid.size() * 72);
  out += "{";
  out += line_end;
  out += "  \"schema\": 1,";
  out += line_end;
  if (valid.empty()) {
    out += "  \"trusted_fingerprints\": []";
    out += line_end;
  } else {
    out += "  \"trusted_fingerprints\": [";
    out += line_end;
    for (std::size_t i = 0; i < valid.size(); ++i) {
      out += "    \"";
      out += *valid[i];
      out += i + 1 < valid.size() ? "\"," : "\"";
      out += line_end;
    }
    out += "  ]";
    out += line_end;
  }
  out += "}";
  return out;
}

void write_trusted_fingerprints(const std::filesystem::path& file, const std::set<std::string>& fingerprints) {
  const std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::runtime_error("Could not create the folder " + folder.string() + ": " + ec.message());
  }
  if (is_unusable_trust_file(file)) keep_unusable_trust_file(file);
  std::filesystem::path temporary = file.filename();
  temporary.replace_extension(".tmp");
  platform::write_file_atomically(file, format_trust_file(fingerprints), temporary);
}

}  // namespace velquora::link
