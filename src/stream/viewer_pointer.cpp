// Pointer gestures over the mirror's picture: tap, swipe and long press.
// One physical click reaches these handlers more than once (the label's
// binding, the window's, and for a release the application-wide one); the
// mouse_down guard makes the repeats harmless.
#include <chrono>
#include <cstdlib>

#include "shell/remote_mirror_viewer.h"
#include "stream/gesture_rules.h"

namespace velquora {

namespace {

// Seconds with a fractional part on a clock that never jumps, so a wall
// clock change cannot turn a tap into a swipe.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

tk::Flow RemoteMirrorViewer::on_mouse_down(const tk::Event& event) {
  if (!label_video || !app_.exists(*label_video)) return tk::Flow::go_on;
  focus_screen();
  const auto [x, y] = event_to_video_coords(event);
  set_status(stream::mouse_down_message(x, y, last_display_box));
  if (!event_to_ratio(x, y)) {
    set_status(stream::mouse_down_outside_message(x, y, last_display_box));
    return tk::Flow::go_on;
  }
  // Text typed just before the press goes into the keyboard queue now, as
  // before a special key: left to its batch timer it would go out after the
  // tap, into whatever field the tap moved to.
  flush_keyboard_text_buffer();
  mouse_down = true;
  drag_started = false;
  long_press_sent = false;
  down_x = last_drag_x = x;
  down_y = last_drag_y = y;
  down_time = now_seconds();
  cancel_long_press_timer();
  long_press_after_id = app_.after(long_press_trigger_ms, [this] { fire_long_press_if_still_held(); });
  // The motion and the release must reach the label even off the window.
  // The press already holds the X server's implicit pointer grab, which does
  // exactly that; Tk's local grab would give it up, and a release outside
  // the application would then be lost, so none is set.
  return tk::Flow::go_on;
}

tk::Flow RemoteMirrorViewer::on_mouse_drag(const tk::Event& event) {
  if (!mouse_down) return tk::Flow::go_on;
  const auto [x, y] = event_to_video_coords(event);
  last_drag_x = x;
  last_drag_y = y;
  if (stream::reaches_drag_threshold(x - down_x, y - down_y)) {
    drag_started = true;
    cancel_long_press_timer();
  }
  return tk::Flow::go_on;
}

void RemoteMirrorViewer::cancel_long_press_timer() noexcept {
  try {
    if (long_press_after_id) app_.cancel(*long_press_after_id);
  } catch (...) {
  }
  long_press_after_id.reset();
}

void RemoteMirrorViewer::fire_long_press_if_still_held() {
  long_press_after_id.reset();
  if (!stream::long_press_qualifies(mouse_down, drag_started, long_press_sent, last_drag_x - down_x,
                                    last_drag_y - down_y))
    return;
  const auto at = event_to_ratio_clamped(down_x, down_y);
  if (!at) return;
  long_press_sent = true;
  send_control(stream::long_press_path(*at, long_press_gesture_ms));
  set_status(stream::long_press_message(*at));
}

tk::Flow RemoteMirrorViewer::on_mouse_up_global(const tk::Event& event) {
  if (!mouse_down) return tk::Flow::go_on;
  cancel_long_press_timer();
  mouse_down = false;
  const auto release_grab = [this] {
    if (label_video && app_.exists(*label_video)) app_.try_call({"grab", "release", *label_video});
  };
  if (long_press_sent) {
    long_press_sent = false;
    release_grab();
    return tk::Flow::go_on;
  }
  release_grab();
  const auto [up_x, up_y] = event_to_video_coords(event);
  const double elapsed = now_seconds() - down_time;
  const int dx = up_x - down_x;
  const int dy = up_y - down_y;
  const auto from = event_to_ratio_clamped(down_x, down_y);
  const auto to = event_to_ratio_clamped(up_x, up_y);
  if (!from || !to) {
    set_status(stream::kGestureNotReadyMessage);
    return tk::Flow::go_on;
  }
  if (stream::classify_release(dx, dy, elapsed) == stream::ReleaseGesture::tap) {
    send_control(stream::tap_path(*to));
    set_status(stream::tap_message(*to));
  } else {
    send_control(stream::swipe_path(*from, *to, stream::kSwipeDurationMs));
    set_status(stream::swipe_message(dx, dy, stream::kSwipeDurationMs));
  }
  return tk::Flow::go_on;
}

}  // namespace velquora
