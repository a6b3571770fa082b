// The Windows virtual-key state for Return's rule, from the X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "platform/key_state.h"

namespace velquora::platform {
namespace {

// Runs xdotool with the given words as its arguments and returns run_program's result.
bool xdotool(std::vector<std::string> words) {
  words.insert(words.begin(), "xdotool");
  return velquora::testing::run_program(std::move(words));
}

TEST(VirtualKeyState, VirtualKeysNameTheLeftAndRightShiftAndAlt) {
  // The four codes map to left and right Shift and Alt.
  EXPECT_EQ(keysym_for_virtual_key(160), XK_Shift_L);
  EXPECT_EQ(keysym_for_virtual_key(161), XK_Shift_R);
  EXPECT_EQ(keysym_for_virtual_key(164), XK_Alt_L);
  EXPECT_EQ(keysym_for_virtual_key(165), XK_Alt_R);
  // Nearby codes, zero and a negative code map to nothing.
  for (int other : {0, 16, 18, 162, 163, 166, -1}) EXPECT_EQ(keysym_for_virtual_key(other), std::nullopt) << other;
}

TEST(VirtualKeyState, NoDisplayOrAnotherCodeIsNotDown) {
  // Without a display, none of the four keys is down.
  for (int vk : {160, 161, 164, 165}) EXPECT_FALSE(is_virtual_key_down(nullptr, vk));
}

TEST(VirtualKeyState, EachKeyIsDownOnlyWhileHeld) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs an X display";
  struct Case {
    const char* name;
    KeySym keysym;
    int vk;
  };
  const Case cases[] = {
      {"Shift_L", XK_Shift_L, 160}, {"Shift_R", XK_Shift_R, 161}, {"Alt_L", XK_Alt_L, 164}, {"Alt_R", XK_Alt_R, 165}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // By keycode: given a modifier's name, xdotool presses the first key of
    // that modifier, the left one.
    const std::string code = std::to_string(XKeysymToKeycode(display, c.keysym));
    ASSERT_TRUE(xdotool({"keydown", code}));
    // Only the pressed key reads as down. The other three read as up.
    for (const Case& other : cases) EXPECT_EQ(is_virtual_key_down(display, other.vk), other.vk == c.vk) << other.vk;
    EXPECT_FALSE(is_virtual_key_down(display, 162)) << "not one of the four";
    // Released before the next case, so no key stays held into it.
    ASSERT_TRUE(xdotool({"keyup", code}));
    EXPECT_FALSE(is_virtual_key_down(display, c.vk));
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace velquora::platform
