#include "shell/window_rules.h"

#include <algorithm>

namespace velquora {

std::string ui_font_family(const std::vector<std::string>& installed) {
  // Measured at 100 dpi: Carlito needs 338 of the 356 pixels that the
  // version line gets (DejaVu Sans 416), and its line heights keep the status
  // label inside the 540-pixel minimum height, which Cantarell, Liberation
  // Sans and DejaVu Sans Condensed do not.
  for (const char* family : {"Segoe UI", "Carlito"}) {
    if (std::find(installed.begin(), installed.end(), family) != installed.end()) return family;
  }
  return "Segoe UI";
}

void FullscreenStandIn::requested(bool on, Clock::time_point now) {
  asked_ = on;
  until_ = now + kGrace;
}

bool FullscreenStandIn::resolve(bool attribute, Clock::time_point now) {
  if (asked_ && (*asked_ == attribute || now >= until_)) asked_.reset();
  return asked_.value_or(attribute);
}

}  // namespace velquora
