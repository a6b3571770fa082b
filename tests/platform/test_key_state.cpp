// The Windows virtual-key state for Return's rule, from the X server.
// clang-format off
// gtest first: Xlib.h defines None and Bool, which gtest uses as names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "platform/key_event_state.h"
#include "platform/key_state.h"

namespace velquora::platform {
namespace {

bool xdotool(std::vector<std::string> words) {
  words.insert(words.begin(), "xdotool");
  return velquora::testing::run_program(std::move(words));
}

TEST(VirtualKeyState, VirtualKeysNameTheLeftAndRightShiftAndAlt) {
  EXPECT_EQ(keysym_for_virtual_key(160), XK_Shift_L);
  EXPECT_EQ(keysym_for_virtual_key(161), XK_Shift_R);
  EXPECT_EQ(keysym_for_virtual_key(164), XK_Alt_L);
  EXPECT_EQ(keysym_for_virtual_key(165), XK_Alt_R);
  for (int other : {0, 16, 18, 162, 163, 166, -1}) EXPECT_EQ(keysym_for_virtual_key(other), std::nullopt) << other;
}

TEST(VirtualKeyState, NoDisplayOrAnotherCodeIsNotDown) {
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
    for (const Case& other : cases) EXPECT_EQ(is_virtual_key_down(display, other.vk), other.vk == c.vk) << other.vk;
    EXPECT_FALSE(is_virtual_key_down(display, 162)) << "not one of the four";
    ASSERT_TRUE(xdotool({"keyup", code}));
    EXPECT_FALSE(is_virtual_key_down(display, c.vk));
  }
  XCloseDisplay(display);
}

TEST(VirtualKeyState, ShiftAndAltAreTheirModifiersBits) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "needs an X display";
  EXPECT_EQ(modifier_mask_of(display, XK_Shift_L), static_cast<unsigned>(ShiftMask));
  EXPECT_EQ(modifier_mask_of(display, XK_Shift_R), static_cast<unsigned>(ShiftMask));
  // Where a keymap puts Alt varies; this one holds it in Mod1.
  EXPECT_EQ(modifier_mask_of(display, XK_Alt_L), static_cast<unsigned>(Mod1Mask));
  EXPECT_EQ(modifier_mask_of(display, XK_a), 0u);
  EXPECT_EQ(modifier_mask_of(nullptr, XK_Shift_L), 0u);
  XCloseDisplay(display);
}

// The state as of a key event: its state field and the modifier key events
// handled before it; the live state only where those leave the side open.
TEST(KeyEventStateTest, AnswersForTheEventNotForNow) {
  constexpr unsigned kShift = 0x1, kAlt = 0x8, kCtrl = 0x4;
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, bool>> seen;  // key events handled before
    unsigned state;
    std::vector<int> live;  // keys down at the server now
    std::vector<int> down;  // what is_down answers true for
  };
  const Case cases[] = {
      {"nothing held", {}, 0, {}, {}},
      {"left Alt held at the event, up now", {{"Alt_L", true}}, kAlt, {}, {164}},
      {"right Alt held at the event, up now", {{"Alt_R", true}}, kAlt, {}, {165}},
      {"both Alts", {{"Alt_L", true}, {"Alt_R", true}}, kAlt, {}, {164, 165}},
      {"right Shift, left one let go before",
       {{"Shift_L", true}, {"Shift_R", true}, {"Shift_L", false}},
       kShift,
       {},
       {161}},
      {"pressed while another program had the focus, right one still down", {}, kAlt, {165}, {165}},
      {"pressed elsewhere and let go by now: the left one stands", {}, kAlt | kShift, {}, {160, 164}},
      {"the event says up, whatever was seen or is down now",
       {{"Alt_L", true}, {"Shift_R", true}},
       kCtrl,
       {164, 161},
       {}},
      {"Alt's bit does not answer for Shift", {{"Shift_L", true}}, kAlt, {}, {164}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEventState keys;
    for (const auto& [name, pressed] : c.seen) keys.key_event(name, pressed);
    keys.key_event("a", true);  // other keys change nothing
    const auto live = [&](int vk) { return std::find(c.live.begin(), c.live.end(), vk) != c.live.end(); };
    for (int vk : {160, 161, 164, 165}) {
      const unsigned mask = vk < 164 ? kShift : kAlt;
      const bool expected = std::find(c.down.begin(), c.down.end(), vk) != c.down.end();
      EXPECT_EQ(keys.is_down(vk, c.state, mask, live), expected) << vk;
    }
    EXPECT_FALSE(keys.is_down(162, c.state, kCtrl, live)) << "not one of the four";
  }
  // A keyboard whose Alt is no modifier: the event's bits cannot tell.
  KeyEventState keys;
  EXPECT_TRUE(keys.is_down(165, 0, 0, [](int vk) { return vk == 165; }));
  EXPECT_FALSE(keys.is_down(164, 0, 0, [](int vk) { return vk == 165; }));
}

}  // namespace
}  // namespace velquora::platform
