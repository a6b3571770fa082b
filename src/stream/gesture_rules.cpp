/*
 * Decides from offsets relative to the press point, and from elapsed time, whether a gesture has
 * become a drag, whether a release is a tap or a swipe, and whether a pending long press may still
 * fire. It also formats the command paths and status texts for these gestures. Ratios go through
 * fixed_decimals, which ignores the locale, with five decimals in paths and three in messages.
 */
#include "stream/gesture_rules.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace velquora::stream {

bool reaches_drag_threshold(int dx, int dy) noexcept {
  return std::abs(dx) >= kDragThresholdPx || std::abs(dy) >= kDragThresholdPx;
}

// A tap needs all three values strictly below their limits: dx=24, dy=0 at 0.5 s is a tap, while
// dx=25 or 0.6 s makes it a swipe.
ReleaseGesture classify_release(int dx, int dy, double elapsed_sec) noexcept {
  const bool tap = std::abs(dx) < kMinSwipePx && std::abs(dy) < kMinSwipePx && elapsed_sec < kTapTimeLimitSec;
  return tap ? ReleaseGesture::tap : ReleaseGesture::swipe;
}

// The drag threshold is checked again here, so a latest point 15 px away on one axis blocks the
// long press even before drag_started is set.
bool long_press_qualifies(bool mouse_down, bool drag_started, bool long_press_sent, int last_dx, int last_dy) noexcept {
  return mouse_down && !drag_started && !long_press_sent && !reaches_drag_threshold(last_dx, last_dy);
}

std::string fixed_decimals(double value, int decimals) {
  // to_chars rounds the exact binary value to the nearest and never looks
  // at the locale, unlike printf under a toolkit that set LC_NUMERIC.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  // to_chars fails only when the text does not fit the 64-byte buffer, as with a huge magnitude;
  // that failure throws instead of returning truncated text.
  if (ec != std::errc()) throw std::invalid_argument("number out of range for fixed notation");
  return std::string(buf, end);
}

std::string path_ratio(double value) {
  return fixed_decimals(value, 5);
}
std::string message_ratio(double value) {
  return fixed_decimals(value, 3);
}

std::string display_box_text(const DisplayBox& box) {
  return "(" + std::to_string(box.offset_x) + ", " + std::to_string(box.offset_y) + ", " + std::to_string(box.img_w) +
         ", " + std::to_string(box.img_h) + ")";
}

std::string long_press_path(const ScreenRatio& at, int duration_ms) {
  // For rx=0.5 and ry=0.25 this gives rx=0.50000&ry=0.25000, followed by the duration in whole
  // milliseconds.
  return "/longpress?rx=" + path_ratio(at.rx) + "&ry=" + path_ratio(at.ry) + "&duration=" + std::to_string(duration_ms);
}

std::string tap_path(const ScreenRatio& at) {
  return "/smarttap?rx=" + path_ratio(at.rx) + "&ry=" + path_ratio(at.ry);
}

std::string swipe_path(const ScreenRatio& from, const ScreenRatio& to, int duration_ms) {
  return "/swipe?rx1=" + path_ratio(from.rx) + "&ry1=" + path_ratio(from.ry) + "&rx2=" + path_ratio(to.rx) +
         "&ry2=" + path_ratio(to.ry) + "&duration=" + std::to_string(duration_ms);
}

std::string mouse_down_message(int x, int y, const DisplayBox& box) {
  return "Mouse down: x=" + std::to_string(x) + ", y=" + std::to_string(y) + ", box=" + display_box_text(box);
}

std::string mouse_down_outside_message(int x, int y, const DisplayBox& box) {
  return "Mouse down outside the Android screen area. x=" + std::to_string(x) + ", y=" + std::to_string(y) +
         ", box=" + display_box_text(box);
}

std::string long_press_message(const ScreenRatio& at) {
  return "Long press sent: rx=" + message_ratio(at.rx) + ", ry=" + message_ratio(at.ry);
}

std::string tap_message(const ScreenRatio& at) {
  return "Smart tap sent: rx=" + message_ratio(at.rx) + ", ry=" + message_ratio(at.ry);
}

std::string swipe_message(int dx, int dy, int duration_ms) {
  return "Swipe sent: dx=" + std::to_string(dx) + ", dy=" + std::to_string(dy) +
         ", duration=" + std::to_string(duration_ms) + "ms";
}

}  // namespace velquora::stream
