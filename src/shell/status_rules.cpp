#include "shell/status_rules.h"

#include <algorithm>
#include <string_view>

namespace velquora {

namespace {

constexpr bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Keeps at most limit characters; a cut text ends in an ellipsis that
// counts as one of them. Cuts fall between characters, never inside one.
std::string cut_to_characters(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;  // fewer bytes than the limit: fewer characters too
  std::size_t characters = 0;
  std::size_t keep_bytes = 0;  // bytes of the first limit - 1 characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation_byte(text[i])) continue;
    if (characters == limit - 1) keep_bytes = i;
    if (++characters > limit) {
      text.resize(keep_bytes);
      text += "\xE2\x80\xA6";
      return text;
    }
  }
  return text;
}

}  // namespace

std::string status_display_text(const std::string& message) {
  constexpr std::string_view prefix = "Status: ";
  if (message.compare(0, prefix.size(), prefix) == 0)
    return cut_to_characters(message.substr(prefix.size()), kStatusTextLimit);
  return cut_to_characters(message, kStatusTextLimit);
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
