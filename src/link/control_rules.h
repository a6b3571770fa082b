// Rules of the remote-control requests that need neither the toolkit nor
// the network.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velquora::link {

// The longest reply body read from the control port, downloads aside: the
// phone's answers are small JSON objects or short texts, and a larger one
// is a fault that must not be held in memory or shown.
inline constexpr std::size_t kControlReplyLimit = 64 * 1024;

// The base of every port-8081 request: the Control URL without surrounding
// white space and without trailing "/".
std::string control_base(std::string_view control_url);

// The name this computer gives itself in an access request: the host name
// trimmed, "Windows PC" when that leaves nothing.
std::string computer_name(std::string_view host_name);

// What the phone said to an access request.
struct AccessReply {
  std::string token;    // the `control_token` member, trimmed; empty when missing
  std::string message;  // the `message` member, trimmed; when missing, the whole body trimmed
};

// Reads the reply body of an access request. A body that is not JSON (or
// nests deeper than text::kJsonDepthLimit) counts as an empty object; a
// member that is a string is taken as it is, a number or truth value in its
// JSON text, null as missing. Throws std::invalid_argument when the body is
// JSON but not an object.
AccessReply read_access_reply(std::string_view body);

enum class AccessOutcome {
  approved,             // store the token and start the state monitor
  approved_after_stop,  // the stream ended meanwhile: give the slot back at once
  accessibility_off,    // 503: the phone's accessibility service is off
  refused,              // anything else, 200 without a token included
};

// The decision on an access reply, taken while the stream runs or not.
AccessOutcome decide_access(int status, std::string_view token, bool stream_running) noexcept;

// The status text of an access request that was not approved; for 503 it is
// also the message of the notice that the user sees.
std::string refusal_status_text(int status, std::string_view message);

// The status text of an access request that ended in an error. A Device IP
// of exactly "127.0.0.1" whose peer did not answer with TLS is an emulator
// whose port 8081 is not forwarded, which gets a hint of its own.
std::string request_error_status_text(std::string_view device_ip, std::string_view error_text);

enum class StatePollAction {
  revoke,               // 403: the phone took access back
  accessibility_off,    // 503
  accessibility_ready,  // 200 after the service was reported off
  none,
};

// What one reply of the control state poll asks for.
StatePollAction state_poll_action(int status, bool accessibility_available) noexcept;

}  // namespace velquora::link
