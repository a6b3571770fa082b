// Key handling with text batching, and the keyboard command worker that
// sends queued commands one at a time.
#include <chrono>

#include "shell/remote_mirror_viewer.h"

namespace velquora {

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
  // Until keyboard commands exist the worker only drains its queue.
  start_worker("VelquoraKeyboardFIFO", [queue = keyboard_command_queue, stop = keyboard_command_stop, alive] {
    while (!stop->is_set()) {
      auto item = queue->get(std::chrono::milliseconds(250));
      if (item && item->url.empty() && item->token.empty()) break;  // stop marker
    }
    *alive = false;
  });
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

}  // namespace velquora
