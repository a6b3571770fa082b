// Operations whose full behaviour arrives with remote control, pointer and
// keyboard input and file transfer. Each keeps the contract its callers rely
// on today: nothing is sent, nothing blocks, errors are ignored.
#include <thread>

#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::request_remote_control() {
  // The button stays disabled until remote control exists.
}

void RemoteMirrorViewer::stop_control_state_monitor() {
  if (control_monitor_stop) control_monitor_stop->set();
  control_monitor_thread.reset();
}

void RemoteMirrorViewer::release_control_access(bool /*notify_server*/, bool /*synchronous*/) {
  // No Control Token can be granted yet, so there is never a slot to free on
  // the phone; the local state is cleared all the same.
  stop_control_state_monitor();
  set_control_token("");
  accessibility_available = true;
  refresh_remote_control_button();
}

void RemoteMirrorViewer::send_control(const std::string& /*path*/) {}

tk::Flow RemoteMirrorViewer::on_mouse_down(const tk::Event& /*event*/) { return tk::Flow::go_on; }
tk::Flow RemoteMirrorViewer::on_mouse_drag(const tk::Event& /*event*/) { return tk::Flow::go_on; }
tk::Flow RemoteMirrorViewer::on_mouse_up_global(const tk::Event& /*event*/) {
  // No gesture can be in progress yet: a release is a no-op.
  return tk::Flow::go_on;
}

void RemoteMirrorViewer::cancel_long_press_timer() noexcept {
  if (long_press_after_id) app_.cancel(*long_press_after_id);
  long_press_after_id.reset();
}

tk::Flow RemoteMirrorViewer::on_key_press(const tk::Event& event) {
  if (event.keysym == "Escape") exit_fullscreen();
  // Every key that reaches the handler is handled here once.
  return tk::Flow::consume;
}

tk::Flow RemoteMirrorViewer::on_key_release(const tk::Event& /*event*/) { return tk::Flow::consume; }

void RemoteMirrorViewer::start_keyboard_command_worker() {
  if (keyboard_command_thread && *keyboard_command_thread) return;
  keyboard_command_stop->clear();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  keyboard_command_thread = alive;
  // The worker touches only what it captured, never the viewer, so it may
  // outlive it. Until commands exist it only drains its queue.
  std::thread([queue = keyboard_command_queue, stop = keyboard_command_stop, alive] {
    while (!stop->is_set()) {
      auto item = queue->get(std::chrono::milliseconds(250));
      if (item && item->url.empty() && item->token.empty()) break;  // stop marker
    }
    *alive = false;
  }).detach();
}

void RemoteMirrorViewer::stop_keyboard_command_worker() noexcept {
  try {
    keyboard_text_buffer.clear();
    if (keyboard_text_flush_after_id) app_.cancel(*keyboard_text_flush_after_id);
    keyboard_text_flush_after_id.reset();
    keyboard_command_stop->set();
    keyboard_command_queue->try_put(KeyboardCommand{});
  } catch (...) {
  }
}

void RemoteMirrorViewer::start_file_monitor() {
  if (file_monitor_stop) file_monitor_stop->set();
  file_monitor_stop = std::make_shared<Event>();
}

void RemoteMirrorViewer::stop_file_monitor() noexcept {
  try {
    if (file_monitor_stop) file_monitor_stop->set();
    std::lock_guard lock(file_transfer_cancel_mutex);
    if (file_transfer_cancel) file_transfer_cancel->set();
  } catch (...) {
  }
}

void RemoteMirrorViewer::open_download_folder() {}

}  // namespace velquora
