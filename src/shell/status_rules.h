// Pure rules of the status channel and the controller's height.
#pragma once

#include <cstddef>
#include <string>

namespace velquora {

// Longest text the status label shows, in characters: a phone's reply can
// be of any size, and a label with megabytes of wrapped text outgrows what
// the X server can draw.
inline constexpr std::size_t kStatusTextLimit = 500;

// Drops one leading "Status: " (exact case, at the very first character),
// then cuts a text longer than kStatusTextLimit characters (UTF-8) to its
// first characters followed by an ellipsis, kStatusTextLimit in all.
std::string status_display_text(const std::string& message);

struct ControllerHeightInputs {
  int controller_h;    // launch height, the base of the growth
  int controller_y;    // top edge on the screen
  int screen_h;        // height of the screen that shows the controller
  int required;        // status label's requested height now
  int base_reqheight;  // one-line height measured after the build (0: unknown)
};

// Height the controller window should have for the current status text:
// grows by the label's extra lines, stops 40 px above the screen's bottom
// edge, and is never below the launch height.
int controller_target_height(const ControllerHeightInputs& in);

}  // namespace velquora
