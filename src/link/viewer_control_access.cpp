// Remote-control access: the request, the control state monitor, the revoke
// and accessibility handlers and the release.
#include <mutex>

#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::request_remote_control() {
  // The button stays disabled until the access request exists.
}

void RemoteMirrorViewer::start_control_state_monitor() {}

void RemoteMirrorViewer::stop_control_state_monitor() {
  try {
    if (control_monitor_stop) control_monitor_stop->set();
  } catch (...) {
  }
  control_monitor_thread.reset();
}

void RemoteMirrorViewer::handle_control_revoked(const std::string& expected_token) {
  // A revoke reported with a token that is no longer current is stale.
  if (expected_token.empty() || expected_token != get_control_token()) return;
  stop_control_state_monitor();
  set_control_token("");
  accessibility_available = true;
  try {
    std::lock_guard lock(file_transfer_cancel_mutex);
    if (file_transfer_cancel) file_transfer_cancel->set();
  } catch (...) {
  }
  refresh_remote_control_button();
  set_status("Remote Control: Access was revoked on the phone. Request access again.");
}

void RemoteMirrorViewer::handle_accessibility_unavailable() {
  accessibility_available = false;
  refresh_remote_control_button();
  set_status(
      "Remote Control: Accessibility is OFF on the phone. Streaming remains view-only. Enable Velquora Accessibility "
      "to control.");
}

void RemoteMirrorViewer::handle_accessibility_available() {
  accessibility_available = true;
  refresh_remote_control_button();
  set_status("Remote Control: Accessibility is ready.");
}

void RemoteMirrorViewer::release_control_access(bool /*notify_server*/, bool /*synchronous*/) {
  // No Control Token can be granted yet, so there is never a slot to free on
  // the phone; the local state is cleared all the same.
  stop_control_state_monitor();
  set_control_token("");
  accessibility_available = true;
  refresh_remote_control_button();
}

}  // namespace velquora
