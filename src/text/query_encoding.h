// The query forms of the phone's HTTPS service, and their decoding.
//
// Every encoder works on the bytes of its (UTF-8) text and keeps the
// unreserved characters of RFC 3986, A-Z a-z 0-9 - . _ ~, decided by byte
// value alone (never by the C library's locale). Every other byte becomes
// "%" and two uppercase hexadecimal digits, except where a form says
// otherwise:
//
//   form_encode_component  blank as "+", "/" as %2F: name/value pairs that
//                          the HTTP client appends (the "/control/" requests)
//   percent_encode_path    "/" kept, blank as %20: text written into a URL
//                          (the Session PIN, the Control Token of a command
//                          path, typed text)
//   percent_encode_strict  "/" as %2F, blank as %20: the "/file/" requests
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/ascii.h"

namespace velquora::text {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// A-Z a-z 0-9 - . _ ~
constexpr bool is_unreserved(char c) noexcept {
  return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string form_encode_component(std::string_view bytes);
// "name=value" pairs joined by "&", each side through form_encode_component.
std::string form_encode_query(const NameValues& pairs);

std::string percent_encode_path(std::string_view bytes);
std::string percent_encode_strict(std::string_view bytes);

// One name or value of a query: "+" becomes a blank and "%" with two
// hexadecimal digits (either case) the byte they give; a "%" without two
// hexadecimal digits after it stays as it is. Reverses all three forms.
std::string decode_query_component(std::string_view text);

// The pairs of a raw query (the text after "?"): split at "&", each part at
// its first "=" (no "=": the value is empty), both sides decoded. Empty
// parts are skipped.
NameValues parse_query(std::string_view raw_query);

}  // namespace velquora::text
