/*
 * Turns bytes into the three percent-encoded forms and back. One private encoder serves all three:
 * an unreserved byte, or "/" in path form, is copied, a blank in form form becomes "+", and every
 * other byte becomes "%" and two uppercase hex digits; the public encoders only choose the form.
 * decode_query_component undoes "+" and "%XX" in one pass, and parse_query splits a raw query into
 * decoded pairs.
 */
#include "text/query_encoding.h"

namespace velquora::text {

namespace {

enum class Form { form, path, strict };

std::string encode(std::string_view bytes, Form form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // No byte yields more than three characters, so one reservation covers the worst case.
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    if (is_unreserved(c) || (form == Form::path && c == '/')) {
      out.push_back(c);
    } else if (form == Form::form && c == ' ') {
      out.push_back('+');
    } else {
      // Unsigned, so a byte above 0x7F indexes within 0-255: 0xE9 gives kHex[14] and kHex[9], that
      // is "%E9".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string form_encode_component(std::string_view bytes) {
  return encode(bytes, Form::form);
}

std::string form_encode_query(const NameValues& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += encode(name, Form::form);
    out.push_back('=');
    out += encode(value, Form::form);
  }
  return out;
}

std::string percent_encode_path(std::string_view bytes) {
  return encode(bytes, Form::path);
}

std::string percent_encode_strict(std::string_view bytes) {
  return encode(bytes, Form::strict);
}

std::string decode_query_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // The bound makes sure both digits exist: "%4" at the end, or "%zz", is copied byte by byte.
    if (c == '%' && i + 2 < text.size() && ascii::is_hex_digit(text[i + 1]) && ascii::is_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

NameValues parse_query(std::string_view raw_query) {
  NameValues out;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view part = raw_query.substr(0, amp);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      out.emplace_back(decode_query_component(part.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode_query_component(part.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    raw_query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace velquora::text
