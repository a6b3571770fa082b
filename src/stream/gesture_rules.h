// The decisions and texts of the pointer gestures (tap, swipe, long press),
// free of the toolkit: the handlers feed them the points and times.
//
// Distances are in video-label pixels and compared per axis, never as a
// Euclidean distance. Number texts do not depend on the process's locale.
#pragma once

#include <string>

#include "stream/frame_fit.h"

namespace velquora::stream {

// Movement from the press point, along x or along y, that makes a gesture a
// drag and cancels its long press.
inline constexpr int kDragThresholdPx = 15;
// A release this far from the press point along either axis is a swipe.
inline constexpr int kMinSwipePx = 25;
// A release at least this long after the press is a swipe.
inline constexpr double kTapTimeLimitSec = 0.6;
// The duration parameter of a swipe, in milliseconds.
inline constexpr int kSwipeDurationMs = 500;

// Whether (dx, dy) from the press point reaches the drag threshold on an axis.
bool reaches_drag_threshold(int dx, int dy) noexcept;

enum class ReleaseGesture { tap, swipe };

// The command for a release dx, dy pixels from the press point and
// elapsed_sec after it: a tap only when all three are strictly below their
// limits.
ReleaseGesture classify_release(int dx, int dy, double elapsed_sec) noexcept;

// Whether the long-press timer, when it fires, sends the long press: a
// gesture in progress that has not become a drag, has not sent its long
// press and whose latest point (last_dx, last_dy from the press point) is
// still within the drag threshold.
bool long_press_qualifies(bool mouse_down, bool drag_started, bool long_press_sent, int last_dx, int last_dy) noexcept;

// value in fixed-point notation with exactly `decimals` digits, rounded to
// the nearest ("C" locale form: "." as the separator, no grouping).
std::string fixed_decimals(double value, int decimals);

// A ratio as command paths carry it (five decimals) and as messages show it
// (three decimals).
std::string path_ratio(double value);
std::string message_ratio(double value);

// The display box as "(offset x, offset y, width, height)".
std::string display_box_text(const DisplayBox& box);

// Command paths handed to the control command sender.
std::string long_press_path(const ScreenRatio& at, int duration_ms);
std::string tap_path(const ScreenRatio& at);
std::string swipe_path(const ScreenRatio& from, const ScreenRatio& to, int duration_ms);

// Status messages.
std::string mouse_down_message(int x, int y, const DisplayBox& box);
std::string mouse_down_outside_message(int x, int y, const DisplayBox& box);
std::string long_press_message(const ScreenRatio& at);
std::string tap_message(const ScreenRatio& at);
std::string swipe_message(int dx, int dy, int duration_ms);
inline constexpr const char* kGestureNotReadyMessage = "Swipe/tap failed: the screen area is not ready.";

}  // namespace velquora::stream
