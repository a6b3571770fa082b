// The ordered keyboard command queue and its one worker: commands reach the
// phone one at a time, in the order typed, over the worker's kept-alive
// pinned connection.
#include <chrono>
#include <exception>
#include <string>

#include "link/connection_inputs.h"
#include "link/control_rules.h"
#include "link/http_client.h"
#include "shell/remote_mirror_viewer.h"
#include "stream/keyboard_queue_rules.h"

namespace velquora {

void RemoteMirrorViewer::queue_keyboard_control(const std::string& path) {
  update_connection_urls();
  const std::string base = link::control_base(control_url_var.get());
  if (base.empty()) {
    set_status("Status: Device IP is empty.");
    return;
  }
  // The token read here is the one the record carries and the one in its URL.
  const std::string token = get_control_token();
  if (token.empty()) {
    set_status("Remote Control: Click Request Remote Control and approve it on the phone.");
    return;
  }
  KeyboardCommand record{token, base + link::append_control_token(path, token)};
  if (!keyboard_command_queue->try_put(std::move(record))) set_status(stream::kKeyboardQueueFullMessage);
}

void RemoteMirrorViewer::start_keyboard_command_worker() {
  if (keyboard_command_thread && *keyboard_command_thread) return;
  keyboard_command_stop->clear();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  keyboard_command_thread = alive;
  try {
    start_worker(stream::kKeyboardWorkerName, [this, alive] {
      keyboard_command_worker();
      *alive = false;
    });
  } catch (...) {
    *alive = false;
    throw;
  }
}

void RemoteMirrorViewer::stop_keyboard_command_worker() noexcept {
  try {
    clear_keyboard_text_buffer();
    keyboard_command_stop->set();
    keyboard_command_queue->try_put(KeyboardCommand{});  // a full queue is ignored
  } catch (...) {
  }
}

void RemoteMirrorViewer::keyboard_command_worker() {
  const auto wait = std::chrono::duration<double>(stream::kKeyboardQueueWaitSec);
  while (!keyboard_command_stop->is_set()) {
    std::optional<KeyboardCommand> record = keyboard_command_queue->get(wait);
    if (!record) continue;
    if (record->url.empty()) return;  // the stop marker
    try {
      // Stale: the stream stopped, or the token was revoked or replaced
      // since the command was queued. Dropped without a word. A stop that
      // came while the worker waited for this record counts too.
      if (!running || get_control_token() != record->token || keyboard_command_stop->is_set()) continue;
      link::RequestOptions options;
      options.timeout(stream::kKeyboardCommandTimeoutSec);
      const link::Response r = secure_get(record->url, options);
      if (r.status == 403) {
        // The captured token: the revoke handler ignores it once stale.
        post([this, token = record->token] { handle_control_revoked(token); });
      } else if (r.status == 503) {
        post([this] { handle_accessibility_unavailable(); });
      } else {
        set_status("Control: " + link::trim_unicode(r.text));
      }
    } catch (const std::exception& e) {
      set_status("Keyboard Control Error: " + stream::error_text_without_query(e.what(), record->url));
    } catch (...) {
      set_status("Keyboard Control Error: unknown error");
    }
  }
}

}  // namespace velquora
