// The connection-input rules against any bytes: the IPv4 test agrees with
// the C library's strict dotted-quad parser, and the PIN rules and trimming,
// which decode UTF-8 by hand, agree with ICU's decoder.
#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "link/connection_inputs.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The code points of valid UTF-8, or none when any sequence is invalid.
bool decode(std::string_view s, std::vector<UChar32>& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
    out.push_back(c);
  }
  return true;
}

void check_ipv4(std::string_view text) {
  const bool ours = velquora::link::is_valid_ipv4(text);
  // glibc's inet_pton for AF_INET takes exactly four decimal parts of at
  // most 255 with no leading zeros, the same rule. A NUL cannot be part of
  // an address.
  const std::string c_text(text);
  in_addr addr{};
  const bool libc = c_text.find('\0') == std::string::npos && inet_pton(AF_INET, c_text.c_str(), &addr) == 1;
  check(ours == libc);
  if (ours) {
    char back[INET_ADDRSTRLEN];
    check(inet_ntop(AF_INET, &addr, back, sizeof back) != nullptr);
    check(text == back);  // an accepted address is already in its canonical form
  }
}

// The PIN rules decode UTF-8 by hand: ICU's decoder is the reference for
// which texts are well formed and how many characters they hold.
void check_pin(std::string_view text) {
  namespace link = velquora::link;
  std::vector<UChar32> cps;
  const bool well_formed = decode(text, cps);
  bool all_digits = well_formed;
  for (const UChar32 c : cps) all_digits = all_digits && link::is_digit_char(c);
  check(link::validate_pin_input(text) == (text.empty() || (all_digits && cps.size() <= link::kPinMaxLength)));
  check(link::is_exactly_six_digits(text) == (all_digits && cps.size() == 6));
}

// Trimming by ICU's decoder: white space (White_Space) goes from both ends;
// an ill-formed sequence is not white space.
void check_trim(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t first = -1;
  std::int32_t end = 0;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (first < 0) first = at;
    end = i;
  }
  const std::string expected = first < 0 ? std::string() : std::string(text.substr(first, end - first));
  const std::string trimmed = velquora::link::trim_unicode(text);
  check(trimmed == expected);
  check(velquora::link::trim_unicode(trimmed) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_ipv4(text);
  check_pin(text);
  check_trim(text);
  return 0;
}
