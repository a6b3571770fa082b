#include "text/unicode_text.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>

namespace velquora::text {

namespace {

// Decodes one code point of strict UTF-8 at text[pos] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF). On success advances pos and
// returns the code point; on an ill-formed sequence returns nothing and
// leaves pos alone.
std::optional<UChar32> decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t n = text.size();
  if (pos >= n) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return static_cast<UChar32>(b0);
  }
  std::size_t len = 0;
  UChar32 cp = 0;
  UChar32 min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;  // continuation byte, C0, C1 or F5..FF
  }
  if (n - pos < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

// Counts the characters of text when every one of them is a digit and there
// are at most max_count; nothing when a character is not a digit, the UTF-8
// is ill-formed, or there are more than max_count characters.
}  // namespace

std::optional<std::size_t> count_digits_up_to(std::string_view text, std::size_t max_count) noexcept {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    if (count == max_count) return std::nullopt;
    const auto cp = decode_utf8(text, pos);
    if (!cp || !is_digit_char(*cp)) return std::nullopt;
    ++count;
  }
  return count;
}

namespace {

bool is_white_space(UChar32 c) noexcept {
  return u_isUWhiteSpace(c) != 0;
}

}  // namespace

bool is_digit_char(UChar32 c) noexcept {
  if (c < 0 || c > 0x10FFFF) return false;
  const int32_t type = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_exactly_six_digits(std::string_view utf8) noexcept {
  const auto count = count_digits_up_to(utf8, 6);
  return count && *count == 6;
}

bool is_valid_ipv4(std::string_view text) noexcept {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (++parts > 4) return false;
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char ch : part) {
      if (ch < '0' || ch > '9') return false;
      value = value * 10 + (ch - '0');
    }
    if (part.size() > 1 && part.front() == '0') return false;
    if (value > 255) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::string trim_unicode(std::string_view utf8) {
  // Walk the code points once; remember where the first non-blank begins and
  // where the last non-blank ends. An ill-formed byte counts as non-blank.
  std::size_t pos = 0;
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  while (pos < utf8.size()) {
    const std::size_t at = pos;
    const auto cp = decode_utf8(utf8, pos);
    if (!cp) {
      pos = at + 1;  // step over the one bad byte
    } else if (is_white_space(*cp)) {
      continue;
    }
    if (first == std::string_view::npos) first = at;
    end = pos;
  }
  if (first == std::string_view::npos) return {};
  return std::string(utf8.substr(first, end - first));
}

}  // namespace velquora::text
