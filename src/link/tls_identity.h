// The phone's TLS identity: certificate fingerprints, the verification code
// that the user compares with the phone's screen, the bare certificate fetch
// and the trust file that remembers approved fingerprints.
//
// Nothing here touches the toolkit; the viewer's methods wrap these.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velquora::link {

// A TLS failure: handshake errors, a missing certificate, a fingerprint that
// differs from the pin, no pin at all.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Process-wide set-up that the program entry (and every test main) runs once
// before any network use: ignores SIGPIPE, so a peer that closes while we
// write yields EPIPE instead of killing the process, and initialises libcurl.
// Safe to call repeatedly and from several threads.
void init_process();

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(const unsigned char* data, std::size_t size);
inline Sha256 sha256(const std::vector<unsigned char>& data) {
  return sha256(data.data(), data.size());
}

// 64 lowercase hexadecimal digits.
std::string to_hex(const Sha256& digest);
// Inverse of to_hex; false unless text is exactly 64 hex digits (any case).
bool from_hex(std::string_view text, Sha256& digest);

// SHA-256 of the whole DER certificate as 64 lowercase hexadecimal digits.
std::string certificate_fingerprint(const std::vector<unsigned char>& certificate_der);
// "ab:cd:..." : the fingerprint cut into 32 pairs joined by ':' (95 chars).
std::string readable_fingerprint(const std::string& fingerprint);

// The 6-digit code the user compares with the phone's "TLS Code".
//
// Rule (the phone applies the same one): the first four bytes of the
// SHA-256 digest of the DER certificate, read as a big-endian unsigned
// 32-bit number, modulo 1,000,000; written as six decimal digits with
// leading zeros and shown as "ddd ddd". 2^32 is not a multiple of 10^6, so
// values below 967,296 are very slightly (1 in 4,294) more likely; that
// bias is far below anything a user could exploit by grinding certificates.
std::string tls_verification_code(const std::vector<unsigned char>& certificate_der);

struct FetchLimits {
  // The TCP connect.
  std::chrono::milliseconds connect = std::chrono::seconds(5);
  // All the waits of the TLS handshake together, counted from the end of
  // the connect.
  std::chrono::milliseconds handshake = std::chrono::seconds(5);
};

// A bare TLS client handshake with device_ip:port that returns the peer's
// certificate in DER form. No verification of any kind (the caller pins the
// result), no HTTP byte is sent, an IPv4 literal is not sent as SNI. It
// takes at most limits.connect plus limits.handshake, however the peer
// paces its bytes. Throws TlsError for TLS failures (including "Android
// did not present a TLS certificate") and std::runtime_error for socket
// failures.
std::vector<unsigned char> fetch_tls_certificate(const std::string& device_ip, int port = 8080,
                                                 FetchLimits limits = {});

// ---- trust file

inline constexpr const char* trust_file_name = "trusted_tls_fingerprints.json";

// The trust file's place: <base>/Dorvanel/Velquora/trusted_tls_fingerprints.json
// where base is $APPDATA, or the home folder when APPDATA is unset or empty.
std::filesystem::path default_trust_file_path();

// Fingerprints found in a trust file's text (lenient; see the .cpp for the
// rules), or nothing when the text is not a usable trust file: not JSON
// over its whole length, not UTF-8, not an object at the top, or a
// "trusted_fingerprints" that cannot be iterated. Never throws.
std::optional<std::set<std::string>> parse_trust_file(std::string_view text) noexcept;
// The same with an empty set for an unusable text.
std::set<std::string> parse_trusted_fingerprints(std::string_view text) noexcept;
// Reads and parses the file; a missing, unreadable or unusable file yields
// an empty set.
std::set<std::string> read_trusted_fingerprints(const std::filesystem::path& file) noexcept;

// The file's exact text for the set (sorted, schema 1, two-blank indent,
// no final line end). line_end is "\n" here; a Windows build passes "\r\n".
std::string format_trust_file(const std::set<std::string>& fingerprints, std::string_view line_end = "\n");
// Writes the set: creates missing folders, writes a fresh ".tmp" sibling
// (a link or file left there is removed, never followed), syncs it and
// renames it over the file. A file there that cannot be read or parsed
// (which the reader counted as empty) is first moved to the first free name
// of "<name>.bad", "<name>.bad.2", ..., never replacing an earlier copy.
// Throws std::runtime_error with a readable text.
void write_trusted_fingerprints(const std::filesystem::path& file, const std::set<std::string>& fingerprints);

}  // namespace velquora::link
