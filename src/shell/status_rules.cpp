#include "shell/status_rules.h"

#include <algorithm>
#include <string_view>

namespace velquora {

std::string status_display_text(const std::string& message) {
  constexpr std::string_view prefix = "Status: ";
  if (message.compare(0, prefix.size(), prefix) == 0) return message.substr(prefix.size());
  return message;
}

int controller_target_height(const ControllerHeightInputs& in) {
  constexpr int bottom_margin = 40;
  const int required = std::max(1, in.required);
  const int baseline = in.base_reqheight != 0 ? in.base_reqheight : required;
  const int extra_height = std::max(0, required - baseline);
  const int requested_height = in.controller_h + extra_height;
  const int available_height = std::max(in.controller_h, in.screen_h - in.controller_y - bottom_margin);
  return std::min(requested_height, available_height);
}

}  // namespace velquora
