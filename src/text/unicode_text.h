// Text checks and trimming on UTF-8: Unicode digits, the six-digit test, the
// strict dotted-quad IPv4 test and trimming of Unicode white space.
//
// Pure functions, no shared state; any thread. Invalid UTF-8 is never taken
// for a digit or for white space.
#pragma once

#include <unicode/umachine.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velquora::text {

// A digit: a character whose Unicode numeric type is Decimal or Digit
// (ASCII 0-9, full-width, Arabic-Indic and other scripts' decimal digits,
// superscript digits and the like).
bool is_digit_char(UChar32 c) noexcept;

// The number of characters of utf8 when every one is a digit and there are
// at most max_count; none when one is not a digit, the UTF-8 is ill-formed
// or there are more. Never throws.
std::optional<std::size_t> count_digits_up_to(std::string_view utf8, std::size_t max_count) noexcept;

// Exactly 6 characters, each a digit (the checks of Start and of the file
// monitor). Invalid UTF-8 gives false. Never throws.
bool is_exactly_six_digits(std::string_view utf8) noexcept;

// Strict dotted-quad IPv4 ("Validate Device IP as IPv4."): exactly four parts
// split at ".", each non-empty, ASCII digits only, at most 3 characters, no
// leading "0" unless exactly "0", value at most 255. Does not trim. Never
// throws; any failure is a refusal.
bool is_valid_ipv4(std::string_view text) noexcept;

// Removes leading and trailing characters with the Unicode White_Space
// property (u_isUWhiteSpace). Invalid UTF-8 sequences are not white space and
// stay; the text between is returned byte for byte.
std::string trim_unicode(std::string_view utf8);

}  // namespace velquora::text
