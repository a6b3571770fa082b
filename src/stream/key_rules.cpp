/*
 * Maps key presses and releases to actions and builds the command paths they send.
 * key_press_action tries its rules in a fixed order and the first match wins: focus in an entry,
 * modifier keys, BackSpace and Delete, Return, arrows, Escape, then any typed character. Releases
 * are consumed only for the eight modifier names.
 */
#include "stream/key_rules.h"

#include <array>
#include <utility>

#include "text/query_encoding.h"

namespace velquora::stream {

bool is_modifier_name(std::string_view keysym) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {"Shift_L", "Shift_R", "Control_L", "Control_R",
                                                             "Alt_L",   "Alt_R",   "Meta_L",    "Meta_R"};
  for (std::string_view n : kNames)
    if (n == keysym) return true;
  return false;
}

std::optional<std::string_view> cursor_direction(std::string_view keysym) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDirections = {
      {{"Left", "left"}, {"Right", "right"}, {"Up", "up"}, {"Down", "down"}}};
  for (const auto& [name, direction] : kDirections)
    if (name == keysym) return direction;
  return std::nullopt;
}

KeyAction key_press_action(const KeyInput& key, const std::function<bool(int)>& key_down) {
  using Kind = KeyAction::Kind;
  // When focus is in an entry, every key passes through, modifiers included.
  if (key.focus_in_entry) return {Kind::pass, {}};
  if (is_modifier_name(key.keysym)) return {Kind::consume, {}};
  if (key.keysym == "BackSpace") return {Kind::command, "/backspace_text"};
  if (key.keysym == "Delete") return {Kind::command, "/delete_text"};
  if (key.keysym == "Return") {
    // Shift counts if the event's state bit is set or the key_down callback reports either Shift
    // key held.
    const bool shift = (key.state & kShiftStateBit) != 0 || key_down(kVkLeftShift) || key_down(kVkRightShift);
    const bool alt = shift || key_down(kVkLeftAlt) || key_down(kVkRightAlt);
    // Shift or Alt held selects newline mode; otherwise plain.
    return {Kind::command, enter_path(shift || alt)};
  }
  if (const auto direction = cursor_direction(key.keysym))
    return {Kind::command, "/cursor?direction=" + std::string(*direction)};
  if (key.keysym == "Escape") return {Kind::exit_fullscreen, {}};
  // Keys that match no rule and carry no character are consumed.
  if (!key.character.empty()) return {Kind::type, std::string(key.character)};
  return {Kind::consume, {}};
}

bool key_release_consumed(std::string_view keysym) noexcept {
  return is_modifier_name(keysym);
}

std::string enter_path(bool newline) {
  return newline ? "/enter_text?mode=newline" : "/enter_text?mode=plain";
}

std::string type_path(std::string_view text) {
  // The text is percent-encoded before it becomes the query value.
  return "/type?text=" + text::percent_encode_path(text);
}

}  // namespace velquora::stream
