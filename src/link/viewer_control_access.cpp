// Remote-control access: the request, the control state monitor, the revoke
// and accessibility handlers and the release.
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "link/connection_inputs.h"
#include "link/control_rules.h"
#include "link/http_client.h"
#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"

namespace velquora {

namespace {

// Connect time-out of the access request; its read wait is control_request_read_timeout_sec
// instead, because the phone answers only after its user taps Allow or Reject.
constexpr double kRequestConnectTimeoutSec = 5.0;
// Time-out of each state poll; a poll that fails or times out is simply tried again after the
// interval.
constexpr double kStatePollTimeoutSec = 2.0;
// Serves both as the per-wait time-out and as the total time-out of the release request.
constexpr double kReleaseTimeoutSec = 1.5;

// Gives the phone's slot back; the reply and every error are ignored.
void send_release(RemoteMirrorViewer& viewer, const std::string& base, const std::string& token) noexcept {
  try {
    link::RequestOptions options;
    options.params = {{"control_token", token}};
    options.timeout(kReleaseTimeoutSec);
    // The close of the program waits for this request: a phone that answers
    // byte by byte must not hold it longer than a silent one.
    options.total_timeout_sec = kReleaseTimeoutSec;
    viewer.secure_get(base + "/control/release", options);
  } catch (...) {
  }
}

// Runs on the VelquoraRequest worker and catches every exception. Each path ends in a status text,
// and a token that is not kept is either cleared or sent back to the phone.
void run_access_request(RemoteMirrorViewer& viewer, const std::string& device_ip) {
  const std::string base = link::control_url_for(device_ip);
  try {
    link::RequestOptions options;
    options.params = {{"name", link::computer_name(platform::host_name())}};
    options.timeout(kRequestConnectTimeoutSec, viewer.control_request_read_timeout_sec);
    const link::Response r = viewer.secure_get(base + "/control/request", options);
    const link::AccessReply reply = link::read_access_reply(r.text);

    // viewer.running is read here on the worker, so a Stop during the long wait for the phone
    // yields approved_after_stop and the fresh token is released at once.
    switch (link::decide_access(r.status, reply.token, viewer.running)) {
      case link::AccessOutcome::approved: {
        // The decision is made again on the main thread: a Stop that runs
        // between this check and the store would otherwise leave a token
        // behind that nobody releases.
        const bool posted = viewer.post([&viewer, base, token = reply.token] {
          // Stop ran after decide_access. The token is released from a new worker so that the main
          // thread never waits for the phone, and a worker that cannot start is ignored.
          if (!viewer.running) {
            std::string captured = token;
            try {
              viewer.start_worker("VelquoraRelease",
                                  [&viewer, base, captured] { send_release(viewer, base, captured); });
            } catch (...) {
            }
            return;
          }
          viewer.set_control_token(token);
          viewer.accessibility_available = true;
          viewer.set_status("Remote Control: Approved. Control Token received securely.");
          viewer.start_control_state_monitor();
        });
        // post() failed, so the lambda will never run; the release is sent from this worker
        // instead.
        if (!posted) send_release(viewer, base, reply.token);
        break;
      }
      case link::AccessOutcome::approved_after_stop:
        send_release(viewer, base, reply.token);
        break;
      case link::AccessOutcome::accessibility_off: {
        viewer.set_control_token("");
        viewer.accessibility_available = false;
        const std::string text = link::refusal_status_text(r.status, reply.message);
        viewer.set_status(text);
        // The notice is posted because it opens a dialog on the main thread; the status text was
        // already set from this worker.
        viewer.post([&viewer, text] { viewer.show_auto_dismiss_notice("Accessibility is OFF", text, 3500); });
        break;
      }
      case link::AccessOutcome::refused:
        viewer.set_control_token("");
        viewer.set_status(link::refusal_status_text(r.status, reply.message));
        break;
    }
  } catch (const std::exception& e) {
    // Any failure, TLS or socket, leaves the viewer without a token, so the button and the
    // commands treat it as not approved.
    viewer.set_control_token("");
    viewer.set_status(link::request_error_status_text(device_ip, e.what()));
  } catch (...) {
    viewer.set_control_token("");
    viewer.set_status(link::request_error_status_text(device_ip, "unknown error"));
  }
}

// Polls /control/state until stop is set, the viewer's token differs from the one this monitor
// started with, or the phone revokes. Every reaction is posted to the main thread.
void run_state_monitor(RemoteMirrorViewer& viewer, const std::string& token, const std::string& base,
                       const std::shared_ptr<Event>& stop, double interval_sec) {
  link::RequestOptions options;
  options.params = {{"control_token", token}};
  options.timeout(kStatePollTimeoutSec);
  const std::string url = base + "/control/state";
  for (;;) {
    if (stop->is_set()) return;
    // A release or a new approval changes the token, which ends this loop even if its stop event
    // was never set.
    if (viewer.get_control_token() != token) return;
    try {
      const link::Response r = viewer.secure_get(url, options);
      switch (link::state_poll_action(r.status, viewer.accessibility_available)) {
        case link::StatePollAction::revoke:
          // The handler gets this monitor's token, so a revoke that arrives after a newer approval
          // is dropped as stale.
          viewer.post([&viewer, token] { viewer.handle_control_revoked(token); });
          return;
        case link::StatePollAction::accessibility_off:
          viewer.post([&viewer] { viewer.handle_accessibility_unavailable(); });
          break;
        case link::StatePollAction::accessibility_ready:
          viewer.post([&viewer] { viewer.handle_accessibility_available(); });
          break;
        case link::StatePollAction::none:
          break;
      }
    } catch (...) {
      // The next poll tries again.
    }
    // wait_for returns true as soon as stop is set, so a stop ends the monitor without waiting out
    // the interval.
    if (stop->wait_for(std::chrono::duration<double>(interval_sec))) return;
  }
}

}  // namespace

// control_request_running blocks a second request while one is in flight; the worker clears it
// when it is done.
void RemoteMirrorViewer::request_remote_control() {
  if (control_request_running) return;
  if (!running) {
    set_status("Remote Control: Start the screen stream before requesting access.");
    return;
  }
  if (!get_control_token().empty()) {
    set_status("Remote Control: This Desktop Viewer is already approved.");
    return;
  }
  // The Control URL is rebuilt from the fields, so the monitor started after approval reads the
  // same address as this request.
  update_connection_urls();
  const std::string device_ip = link::trim_unicode(device_ip_var.get());
  if (device_ip.empty() || !is_valid_ipv4(device_ip)) {
    app_.message_box("ok", "warning", "Valid Device IP Required",
                     "Enter the valid Device IP shown by the Velquora Android app.");
    app_.try_call({"focus", entry_device_ip});
    return;
  }

  // Set before the worker starts, so a second click during the wait returns at once.
  control_request_running = true;
  app_.try_call({btn_request_control, "configure", "-state", "disabled", "-text", "Waiting for approval on phone..."});
  set_status("Remote Control: Check the phone and tap Allow or Reject.");
  try {
    start_worker("VelquoraRequest", [this, device_ip] {
      run_access_request(*this, device_ip);
      // Cleared before the refresh is posted, so the refreshed button no longer sees a request
      // running.
      control_request_running = false;
      post([this] {
        // restore_button
        try {
          refresh_remote_control_button();
        } catch (...) {
        }
      });
    });
  } catch (const std::exception& e) {
    // No worker started, so the flag, the button and the status are restored here.
    control_request_running = false;
    refresh_remote_control_button();
    set_status(std::string("Remote Control Request Error: ") + e.what());
  }
}

// Needs both a token and a Control URL. Any earlier monitor is stopped first, so that only one
// monitor polls at a time.
void RemoteMirrorViewer::start_control_state_monitor() {
  const std::string token = get_control_token();
  const std::string base = link::control_base(control_url_var.get());
  if (token.empty() || base.empty()) return;
  stop_control_state_monitor();
  auto stop = std::make_shared<Event>();
  control_monitor_stop = stop;
  // The Ended guard sets alive to false whenever the worker's function returns or throws.
  // control_monitor_thread takes it only after the worker has started.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const double interval_sec = control_poll_interval_sec;
  try {
    start_worker("VelquoraMonitor", [this, token, base, stop, alive, interval_sec] {
      struct Ended {
        std::atomic<bool>& flag;
        ~Ended() { flag = false; }
      } ended{*alive};
      run_state_monitor(*this, token, base, stop, interval_sec);
    });
  } catch (...) {
    // Without a monitor the commands still learn of a revoke by their 403.
    return;
  }
  control_monitor_thread = alive;
}

// Only signals the stop event and drops the flag; it does not wait for the worker, which returns
// at its next check or wait.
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
  // Without a token, accessibility_available goes back to true, as release_control_access also
  // does.
  accessibility_available = true;
  try {
    std::lock_guard lock(file_transfer_cancel_mutex);
    if (file_transfer_cancel) file_transfer_cancel->set();
    // A download waiting for a silent phone ends now, not at its time-out.
    if (file_download_response) file_download_response->close();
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

// The local state is always cleared first. The phone is told only when notify_server is set and
// both a token and a Control URL were present.
void RemoteMirrorViewer::release_control_access(bool notify_server, bool synchronous) {
  const std::string token = get_control_token();
  const std::string base = link::control_base(control_url_var.get());
  stop_control_state_monitor();
  set_control_token("");
  accessibility_available = true;
  refresh_remote_control_button();
  if (!notify_server || token.empty() || base.empty()) return;

  auto release_worker = [this, base, token] { send_release(*this, base, token); };
  // synchronous sends the release on the calling thread, which waits at most the release's total
  // time-out.
  if (synchronous) {
    release_worker();
    return;
  }
  try {
    start_worker("VelquoraRelease", release_worker);
  } catch (...) {
    // The phone frees the slot when it next revokes or restarts.
  }
}

}  // namespace velquora
