// Connection inputs and URLs: the Session PIN filter, the strict
// IPv4 test, Unicode trimming, the two base URLs and
// the Control Token step of a command path.
//
// Pure text functions: no toolkit, no network, no shared state; every one of
// them may run on any thread. All texts are standard UTF-8.
#pragma once

#include <string>
#include <string_view>

// percent_encode_path (the Session PIN, the Control Token, typed text) and
// percent_encode_strict (the file-transfer requests).
#include "text/query_encoding.h"
#include "text/unicode_text.h"

namespace velquora::link {

// Port of the screen stream and of the control service.
inline constexpr int kStreamPort = 8080;
inline constexpr int kControlPort = 8081;

// Longest Session PIN the PIN field accepts, in characters.
inline constexpr std::size_t kPinMaxLength = 6;

// The Session PIN entry's filter ("Allow only 0-6 numeric digits in the
// Session PIN field."): the empty text is accepted; any other text when every
// character is a digit and it has at most 6 characters. Invalid UTF-8 is
// refused. Never throws.
bool validate_pin_input(std::string_view utf8) noexcept;

// Digits, six-digit checks, the strict IPv4 test and Unicode trimming, also
// taken by the stream and the file transfer without the rest of the link.
using text::is_digit_char;
using text::is_exactly_six_digits;
using text::is_valid_ipv4;
using text::trim_unicode;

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
