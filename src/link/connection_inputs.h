// Connection inputs and URLs: the Session PIN filter, the strict
// IPv4 test, Unicode trimming, the two base URLs and
// the Control Token step of a command path.
//
// Pure text functions: no toolkit, no network, no shared state; every one of
// them may run on any thread. All texts are standard UTF-8.
#pragma once

#include <string>
#include <string_view>

#include <unicode/umachine.h>

// percent_encode_path (the Session PIN, the Control Token, typed text) and
// percent_encode_strict (the file-transfer requests).
#include "link/query_encoding.h"

namespace velquora::link {

// Port of the screen stream and of the control service.
inline constexpr int kStreamPort = 8080;
inline constexpr int kControlPort = 8081;

// Longest Session PIN the PIN field accepts, in characters.
inline constexpr std::size_t kPinMaxLength = 6;

// A digit: a character whose Unicode numeric type is Decimal or Digit
// (ASCII 0-9, full-width, Arabic-Indic and other scripts' decimal digits,
// superscript digits and the like).
bool is_digit_char(UChar32 c) noexcept;

// The Session PIN entry's filter ("Allow only 0-6 numeric digits in the
// Session PIN field."): the empty text is accepted; any other text when every
// character is a digit and it has at most 6 characters. Invalid UTF-8 is
// refused. Never throws.
bool validate_pin_input(std::string_view utf8) noexcept;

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

// "https://" + device_ip + ":8081", or "" when device_ip is empty. The
// Device IP is taken as given (callers trim it); it is neither validated nor
// encoded.
std::string control_url_for(std::string_view device_ip);

// "https://" + device_ip + ":8080/stream?pin=" + percent-encoded pin, or ""
// when either is empty. Neither is validated.
std::string stream_url_for(std::string_view device_ip, std::string_view pin);

// add_control_token_to_endpoint's rules: the endpoint unchanged when token is
// empty or the endpoint already contains "control_token="; else the endpoint,
// "&" when it contains "?" (else "?"), "control_token=" and the
// percent-encoded token.
std::string append_control_token(std::string_view endpoint, std::string_view token);

}  // namespace velquora::link
