// Key handling over the mirror window, with typed characters batched into
// one text command per burst of typing.
#include <X11/keysym.h>
#include <tk.h>

#include "platform/key_state.h"
#include "shell/remote_mirror_viewer.h"
#include "stream/key_rules.h"

namespace velquora {

tk::Flow RemoteMirrorViewer::on_key_press(const tk::Event& event) {
  key_event_modifiers.key_event(event.keysym, true);
  key_event_state = static_cast<unsigned int>(event.state);
  stream::KeyInput key;
  try {
    const std::string focus = app_.call_str({"focus"});
    key.focus_in_entry = !focus.empty() && (focus == entry_device_ip || focus == entry_url || focus == entry_pin);
  } catch (...) {
  }
  key.keysym = event.keysym;
  key.character = event.char_text;
  key.state = event.state;
  const stream::KeyAction action =
      stream::key_press_action(key, [this](int vk) { return is_windows_virtual_key_down(vk); });
  using Kind = stream::KeyAction::Kind;
  switch (action.kind) {
    case Kind::pass:
      return tk::Flow::go_on;
    case Kind::consume:
      break;
    case Kind::command:
      // Text typed before the key goes into the queue ahead of it.
      flush_keyboard_text_buffer();
      queue_keyboard_control(action.text);
      break;
    case Kind::exit_fullscreen:
      flush_keyboard_text_buffer();
      exit_fullscreen();
      break;
    case Kind::type:
      schedule_keyboard_text(action.text);
      break;
  }
  // Consumed, so the toolkit's own bindings (Tab traversal and the like)
  // never act on the mirror, and the window's binding does not see it again.
  return tk::Flow::consume;
}

tk::Flow RemoteMirrorViewer::on_key_release(const tk::Event& event) {
  key_event_modifiers.key_event(event.keysym, false);
  return stream::key_release_consumed(event.keysym) ? tk::Flow::consume : tk::Flow::go_on;
}

bool RemoteMirrorViewer::is_windows_virtual_key_down(int virtual_key) noexcept {
  try {
    const Tk_Window main = Tk_MainWindow(app_.interp());
    if (!main) return false;
    Display* display = Tk_Display(main);
    // As of the key event being handled: a modifier let go just after the
    // key still counts, as it does for GetKeyState.
    const bool shift = virtual_key == stream::kVkLeftShift || virtual_key == stream::kVkRightShift;
    const unsigned int pair_mask =
        shift ? ShiftMask
              : platform::modifier_mask_of(display, XK_Alt_L) | platform::modifier_mask_of(display, XK_Alt_R);
    return key_event_modifiers.is_down(virtual_key, key_event_state, pair_mask,
                                       [display](int vk) { return platform::is_virtual_key_down(display, vk); });
  } catch (...) {
    return false;
  }
}

void RemoteMirrorViewer::schedule_keyboard_text(const std::string& text) {
  keyboard_text_buffer += text;
  if (keyboard_text_flush_after_id) app_.cancel(*keyboard_text_flush_after_id);
  keyboard_text_flush_after_id = app_.after(keyboard_text_batch_ms, [this] { flush_keyboard_text_buffer(); });
}

void RemoteMirrorViewer::flush_keyboard_text_buffer() {
  if (keyboard_text_flush_after_id) app_.cancel(*keyboard_text_flush_after_id);
  keyboard_text_flush_after_id.reset();
  // Emptied before the hand-over: text the queue refuses is lost, never
  // sent twice.
  const std::string text = std::move(keyboard_text_buffer);
  keyboard_text_buffer.clear();
  if (text.empty()) return;
  queue_keyboard_control(stream::type_path(text));
}

void RemoteMirrorViewer::clear_keyboard_text_buffer() noexcept {
  if (keyboard_text_flush_after_id) app_.cancel(*keyboard_text_flush_after_id);
  keyboard_text_flush_after_id.reset();
  keyboard_text_buffer.clear();
}

}  // namespace velquora
