// The four modifier keys of Return's rule as of a key event, free of X.
#pragma once

#include <string_view>

namespace velquora::platform {

// GetKeyState answers as of the message being handled: a modifier let go a
// few milliseconds after the key still counts as held for that key. The
// event's own state field says whether a key of a pair (left and right
// Shift, left and right Alt) was held; the presses and releases of the four
// keys that the handlers saw tell which of the two.
class KeyEventState {
 public:
  // A press or release of the key with this name was handled; names other
  // than Shift_L, Shift_R, Alt_L and Alt_R change nothing.
  void key_event(std::string_view keysym, bool pressed) noexcept {
    static constexpr std::string_view kNames[4] = {"Shift_L", "Shift_R", "Alt_L", "Alt_R"};
    for (int i = 0; i < 4; ++i)
      if (keysym == kNames[i]) down_[i] = pressed;
  }
  // Whether virtual_key (160, 161, 164 or 165) was down at a key event whose
  // state field is event_state, pair_mask being the modifier bits of that
  // key's pair (0 when no modifier holds them: then live_down answers
  // alone). When the bit is set but no key of the pair was seen going
  // down (it went down while another program had the focus), live_down
  // (the server's state now) decides, and failing that the left key counts.
  template <class LiveDown>
  bool is_down(int virtual_key, unsigned int event_state, unsigned int pair_mask, LiveDown&& live_down) const {
    const int i = index_of(virtual_key);
    if (i < 0) return false;
    // No modifier carries the pair on this keyboard: the event cannot tell.
    if (pair_mask == 0) return live_down(virtual_key);
    if ((event_state & pair_mask) == 0) return false;
    const int other = i ^ 1;
    if (down_[i] || down_[other]) return down_[i];
    const bool live_this = live_down(virtual_key), live_other = live_down(kVirtualKeys[other]);
    if (live_this != live_other) return live_this;
    return i % 2 == 0;
  }

 private:
  static constexpr int kVirtualKeys[4] = {160, 161, 164, 165};
  static int index_of(int virtual_key) noexcept {
    for (int i = 0; i < 4; ++i)
      if (kVirtualKeys[i] == virtual_key) return i;
    return -1;
  }
  bool down_[4] = {};
};

}  // namespace velquora::platform
