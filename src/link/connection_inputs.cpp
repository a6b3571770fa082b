/*
 * Builds connection text from user input: the Session PIN filter, the control and stream base
 * URLs, and the step that adds the Control Token to a command path.
 */
#include "link/connection_inputs.h"

namespace velquora::link {

bool validate_pin_input(std::string_view utf8) noexcept {
  if (utf8.empty()) return true;
  return text::count_digits_up_to(utf8, kPinMaxLength).has_value();
}

std::string control_url_for(std::string_view device_ip) {
  if (device_ip.empty()) return {};
  std::string url = "https://";
  url.append(device_ip);
  url.append(":8081");
  return url;
}

std::string stream_url_for(std::string_view device_ip, std::string_view pin) {
  if (device_ip.empty() || pin.empty()) return {};
  std::string url = "https://";
  url.append(device_ip);
  url.append(":8080/stream?pin=");
  url.append(text::percent_encode_path(pin));
  return url;
}

std::string append_control_token(std::string_view endpoint, std::string_view token) {
  if (token.empty()) return std::string(endpoint);
  if (endpoint.find("control_token=") != std::string_view::npos) return std::string(endpoint);
  std::string out(endpoint);
  // A path that already has a query gets the token as one more parameter, so "/tap?x=1" becomes
  // "/tap?x=1&control_token=" followed by the encoded token, while "/tap" gets "?control_token=".
  out.push_back(endpoint.find('?') != std::string_view::npos ? '&' : '?');
  out.append("control_token=");
  out.append(text::percent_encode_path(token));
  return out;
}

}  // namespace velquora::link
