// The percent-encodings against any bytes: the output holds only what a URL
// may carry unescaped and uppercase %XX escapes, decodes back to the input
// byte for byte, and the two encodings differ only in the slash. A Control
// Token added to a command path decodes back to the token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "link/connection_inputs.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int upper_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes an encoded text stands for; none when it is not in the form the
// encoders write (an escape that was not needed, a lowercase digit, ...).
std::optional<std::string> decode(std::string_view encoded, bool slash_kept) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (unreserved(c) || (slash_kept && c == '/')) {
      out.push_back(c);
      continue;
    }
    if (c != '%' || encoded.size() - i < 3) return std::nullopt;
    const int hi = upper_hex(encoded[i + 1]);
    const int lo = upper_hex(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    if (unreserved(byte) || (slash_kept && byte == '/')) return std::nullopt;
    out.push_back(byte);
    i += 2;
  }
  return out;
}

std::string slashes_for_escapes(std::string text) {
  for (std::size_t at; (at = text.find("%2F")) != std::string::npos;) text.replace(at, 3, "/");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = velquora::link;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string path = velquora::text::percent_encode_path(text);
  const std::string strict = velquora::text::percent_encode_strict(text);
  check(decode(path, true) == std::string(text));
  check(decode(strict, false) == std::string(text));
  check(slashes_for_escapes(strict) == path);

  // Split the input into a command path and a token at the first NUL.
  const std::size_t cut = text.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string_view endpoint = text.substr(0, cut);
  const std::string_view token = text.substr(cut + 1);
  const std::string command = link::append_control_token(endpoint, token);
  if (token.empty() || endpoint.find("control_token=") != std::string_view::npos) {
    check(command == endpoint);
    return 0;
  }
  const std::string lead =
      std::string(endpoint) + (endpoint.find('?') != std::string_view::npos ? "&" : "?") + "control_token=";
  check(command.starts_with(lead));
  check(decode(std::string_view(command).substr(lead.size()), true) == std::string(token));
  return 0;
}
