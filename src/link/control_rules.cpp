/*
 * Turns control-service input and replies into values and wording: it trims the control base URL
 * and host name, reads the token and message of an access reply from JSON, maps HTTP statuses to
 * an access outcome or a state-poll action, and writes the refusal and request-error status texts.
 */
#include "link/control_rules.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "link/connection_inputs.h"
#include "text/json_body.h"

namespace velquora::link {

std::string control_base(std::string_view control_url) {
  std::string base = trim_unicode(control_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string computer_name(std::string_view host_name) {
  std::string name = trim_unicode(host_name);
  return name.empty() ? "Windows PC" : name;
}

namespace {

// A member as text: strings unchanged, other values in their JSON text.
std::optional<std::string> member_text(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

AccessReply read_access_reply(std::string_view body) {
  // When try_parse_json_body gives no value, the body is treated as an empty object: no token, and
  // the whole trimmed body becomes the message. Parsed JSON that is not an object throws.
  nlohmann::json data = text::try_parse_json_body(body).value_or(nlohmann::json::object());
  if (!data.is_object()) throw std::invalid_argument("The reply is JSON but not an object");
  AccessReply reply;
  reply.token = trim_unicode(member_text(data, "control_token").value_or(""));
  const auto message = member_text(data, "message");
  reply.message = trim_unicode(message ? *message : std::string(body));
  return reply;
}

AccessOutcome decide_access(int status, std::string_view token, bool stream_running) noexcept {
  // A 200 without a token counts as refused, not approved.
  if (status == 200 && !token.empty())
    return stream_running ? AccessOutcome::approved : AccessOutcome::approved_after_stop;
  if (status == 503) return AccessOutcome::accessibility_off;
  return AccessOutcome::refused;
}

std::string refusal_status_text(int status, std::string_view message) {
  if (status == 503)
    return "Remote Control: Accessibility is OFF on the phone. Streaming remains view-only. Enable it on the phone, "
           "then request again.";
  return "Remote Control: " + (message.empty() ? std::string("Request was not approved.") : std::string(message));
}

std::string request_error_status_text(std::string_view device_ip, std::string_view error_text) {
  std::string upper(error_text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The match ignores case because of the ASCII upper-casing above, and it applies only to the
  // loopback address.
  if (device_ip == "127.0.0.1" && upper.find("WRONG_VERSION_NUMBER") != std::string::npos)
    return "Emulator control connection error: localhost port 8081 is not forwarding to Velquora HTTPS port 8081. "
           "Recreate ADB forwards 8080\u21928080 and 8081\u21928081, then retry.";
  return "Remote Control Request Error: " + std::string(error_text);
}

StatePollAction state_poll_action(int status, bool accessibility_available) noexcept {
  if (status == 403) return StatePollAction::revoke;
  if (status == 503) return StatePollAction::accessibility_off;
  // A 200 gives accessibility_ready only while accessibility was last known as unavailable. A 200
  // when it is already available changes nothing.
  if (status == 200 && !accessibility_available) return StatePollAction::accessibility_ready;
  return StatePollAction::none;
}

}  // namespace velquora::link
