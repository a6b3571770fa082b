// Which command a key press over the mirror becomes, free of the toolkit:
// the key handler feeds in the event's key name, character and modifier
// state and carries out the answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquora::stream {

// Windows virtual-key codes of the keys that decide Return's mode.
inline constexpr int kVkLeftShift = 160;
inline constexpr int kVkRightShift = 161;
inline constexpr int kVkLeftAlt = 164;
inline constexpr int kVkRightAlt = 165;
// The Shift bit of a key event's modifier state.
inline constexpr int kShiftStateBit = 0x0001;

// One of the eight modifier key names (Shift, Control, Alt, Meta; left and
// right).
bool is_modifier_name(std::string_view keysym) noexcept;

// "left", "right", "up" or "down" for the four arrow keys.
std::optional<std::string_view> cursor_direction(std::string_view keysym) noexcept;

struct KeyInput {
  // The application's keyboard focus is in one of the controller's entries.
  bool focus_in_entry = false;
  std::string_view keysym;
  // The text the key produces (standard UTF-8), empty for none.
  std::string_view character;
  int state = 0;
};

struct KeyAction {
  enum class Kind {
    pass,             // leave the event alone
    consume,          // nothing to do; the event stops here
    command,          // send pending text, then queue `text` (a command path)
    exit_fullscreen,  // send pending text, then leave fullscreen
    type,             // add `text` (the character) to the pending text
  };
  Kind kind = Kind::consume;
  std::string text;
  bool operator==(const KeyAction&) const = default;
};

// The first matching rule of the key handler. key_down answers whether a
// virtual key is down; it is asked only for Return, and only as far as the
// answer is still open (left before right, Shift before Alt).
KeyAction key_press_action(const KeyInput& key, const std::function<bool(int)>& key_down);

// A release is consumed only for a modifier key.
bool key_release_consumed(std::string_view keysym) noexcept;

// "/enter_text?mode=newline" or "/enter_text?mode=plain".
std::string enter_path(bool newline);

// "/type?text=" and the text percent-encoded over its UTF-8 bytes (letters,
// digits, "-._~" and "/" stay).
std::string type_path(std::string_view text);

}  // namespace velquora::stream
