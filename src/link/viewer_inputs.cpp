// RemoteMirrorViewer's connection-input operations. The rules
// live in link/connection_inputs.h; these methods bind them to the viewer's
// text variables and Control Token.
#include "link/connection_inputs.h"
#include "shell/remote_mirror_viewer.h"

namespace velquora {

// "Allow only 0-6 numeric digits in the Session PIN field."
bool RemoteMirrorViewer::validate_pin_input(const std::string& value) {
  return link::validate_pin_input(value);
}

// "Validate Device IP as IPv4."
bool RemoteMirrorViewer::is_valid_ipv4(const std::string& value) noexcept {
  return link::is_valid_ipv4(value);
}

// "Rebuild URLs from Device IP + Session PIN." Main thread only. Both
// variables are written on every call, the Control URL first; nothing is
// validated here. Errors reach the caller.
void RemoteMirrorViewer::update_connection_urls() {
  const std::string device_ip = link::trim_unicode(device_ip_var.get());
  const std::string pin = link::trim_unicode(session_pin_var.get());
  control_url_var.set(link::control_url_for(device_ip));
  url_var.set(link::stream_url_for(device_ip, pin));
}

// "Add the in-memory Control Token to a port-8081 control command." The token
// is read (under link_mutex, through get_control_token) at the moment of the
// call.
std::string RemoteMirrorViewer::add_control_token_to_endpoint(const std::string& endpoint) {
  return link::append_control_token(endpoint, get_control_token());
}

}  // namespace velquora
