// Which command a key press becomes, by tables.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "stream/key_rules.h"
#include "stream/keyboard_queue_rules.h"

namespace velquora::stream {
namespace {

using Kind = KeyAction::Kind;

// Answers key-state questions from a set of keys held, and records them.
struct KeysHeld {
  // Key codes the fake key-state reader reports as held.
  std::set<int> down;
  // Every key code asked about, in order, so a test can check which keys were read and when the
  // reading stopped.
  std::vector<int> asked;
  // The returned function captures this, so the KeysHeld must outlive every call made through it.
  std::function<bool(int)> fn() {
    return [this](int vk) {
      asked.push_back(vk);
      return down.contains(vk);
    };
  }
};

// Checks every kind of key, with no key held, through one table of keysym, character and whether
// an entry has the focus.
TEST(KeyRules, StepTable) {
  struct Case {
    bool in_entry;
    std::string keysym, character;
    KeyAction expected;
  };
  const Case cases[] = {
      // Focus in one of the controller's entries: the key passes, whatever it is.
      {true, "a", "a", {Kind::pass, ""}},
      {true, "BackSpace", "\b", {Kind::pass, ""}},
      {true, "Return", "\r", {Kind::pass, ""}},
      {true, "Shift_L", "", {Kind::pass, ""}},
      // The eight modifier names send nothing.
      {false, "Shift_L", "", {Kind::consume, ""}},
      {false, "Shift_R", "", {Kind::consume, ""}},
      {false, "Control_L", "", {Kind::consume, ""}},
      {false, "Control_R", "", {Kind::consume, ""}},
      {false, "Alt_L", "", {Kind::consume, ""}},
      {false, "Alt_R", "", {Kind::consume, ""}},
      {false, "Meta_L", "", {Kind::consume, ""}},
      {false, "Meta_R", "", {Kind::consume, ""}},
      // Editing and cursor keys, before their characters are looked at.
      {false, "BackSpace", "\b", {Kind::command, "/backspace_text"}},
      {false, "Delete", "\x7f", {Kind::command, "/delete_text"}},
      {false, "Left", "", {Kind::command, "/cursor?direction=left"}},
      {false, "Right", "", {Kind::command, "/cursor?direction=right"}},
      {false, "Up", "", {Kind::command, "/cursor?direction=up"}},
      {false, "Down", "", {Kind::command, "/cursor?direction=down"}},
      {false, "Escape", "\x1b", {Kind::exit_fullscreen, ""}},
      // Characters, control characters included, are typed.
      {false, "a", "a", {Kind::type, "a"}},
      {false, "space", " ", {Kind::type, " "}},
      {false, "Tab", "\t", {Kind::type, "\t"}},
      {false, "eacute", "\xC3\xA9", {Kind::type, "\xC3\xA9"}},
      {false, "c", "\x03", {Kind::type, "\x03"}},  // Control+C
      // Everything else without a character is consumed.
      {false, "F5", "", {Kind::consume, ""}},
      {false, "Home", "", {Kind::consume, ""}},
      {false, "End", "", {Kind::consume, ""}},
      {false, "Prior", "", {Kind::consume, ""}},
      {false, "Insert", "", {Kind::consume, ""}},
      {false, "Caps_Lock", "", {Kind::consume, ""}},
      // Near misses of the fixed names are ordinary keys.
      {false, "Super_L", "", {Kind::consume, ""}},
      {false, "left", "", {Kind::consume, ""}},
  };
  for (const Case& c : cases) {
    KeysHeld none;
    // The last field is the event's modifier state, zero here, so only Return could have a reason
    // to read key state.
    const KeyAction got = key_press_action({c.in_entry, c.keysym, c.character, 0}, none.fn());
    EXPECT_EQ(got, c.expected) << c.keysym << (c.in_entry ? " in an entry" : "");
    // Only Return looks at held keys, so for every other key the recorded list stays empty.
    EXPECT_TRUE(none.asked.empty()) << c.keysym << ": key state is read for Return only";
  }
}

// Return's mode comes first from the event's state and only then from held keys, read one at a
// time and stopped at the first held one.
TEST(KeyRules, ReturnIsANewlineWithShiftOrAltHeld) {
  struct Case {
    int state;
    std::set<int> down;
    bool newline;
    std::vector<int> asked;
  };
  // For example, with only 164 held and a state of zero, the reader is asked 160, 161 and then
  // 164, which answers yes, so 165 is never asked and the mode is newline.
  const Case cases[] = {
      {0, {}, false, {160, 161, 164, 165}},
      {0x0001, {}, true, {}},                     // Shift in the event's state: no key-state read
      {0x0001 | 0x0004, {}, true, {}},            // Shift+Control
      {0x0004, {}, false, {160, 161, 164, 165}},  // Control alone is never examined
      {0, {160}, true, {160}},
      {0, {161}, true, {160, 161}},
      {0, {164}, true, {160, 161, 164}},
      {0, {165}, true, {160, 161, 164, 165}},
      {0x0008, {}, false, {160, 161, 164, 165}},  // Mod1 in the state alone does not count
  };
  for (const Case& c : cases) {
    // Each case gets its own reader, so the asked list holds only this case's queries.
    KeysHeld held{c.down, {}};
    const KeyAction got = key_press_action({false, "Return", "\r", c.state}, held.fn());
    EXPECT_EQ(got, (KeyAction{Kind::command, c.newline ? "/enter_text?mode=newline" : "/enter_text?mode=plain"}))
        << "state " << c.state;
    EXPECT_EQ(held.asked, c.asked) << "state " << c.state;
  }
}

// The eight modifier names are the only releases consumed; Super_L, other keys and an empty keysym
// all go on.
TEST(KeyRules, OnlyModifierReleasesAreConsumed) {
  for (const char* k : {"Shift_L", "Shift_R", "Control_L", "Control_R", "Alt_L", "Alt_R", "Meta_L", "Meta_R"})
    EXPECT_TRUE(key_release_consumed(k)) << k;
  for (const char* k : {"a", "Return", "BackSpace", "Escape", "F11", "Super_L", ""})
    EXPECT_FALSE(key_release_consumed(k)) << k;
}

// Letters, digits and the unreserved marks stay as they are, and so does the slash; every other
// byte becomes an uppercase %XX, one per UTF-8 byte, so the euro sign's three bytes give three
// escapes.
TEST(KeyRules, TypedTextIsPercentEncodedOverUtf8) {
  struct Case {
    std::string text, path;
  };
  const Case cases[] = {
      {"abc", "/type?text=abc"},
      {" ", "/type?text=%20"},
      {"/", "/type?text=/"},
      {"\xC3\xA9", "/type?text=%C3%A9"},
      {"\t", "/type?text=%09"},
      {"AZaz09-._~", "/type?text=AZaz09-._~"},
      // Characters that would end or split the query are encoded.
      {"a&control_token=x", "/type?text=a%26control_token%3Dx"},
      {"1+1?#%", "/type?text=1%2B1%3F%23%25"},
      {"\xE2\x82\xAC", "/type?text=%E2%82%AC"},
      {"\xF0\x9F\x98\x80", "/type?text=%F0%9F%98%80"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_path(c.text), c.path);
}

// The query of the command's URL, token included, must be cut from every place the URL appears in
// an error, while the scheme, host, port and path stay.
TEST(KeyboardQueueRules, ErrorTextLosesTheCommandQuery) {
  const std::string url = "https://127.1.2.3:8081/type?text=a&control_token=s3cr%2Ft";
  struct Case {
    std::string error, expected;
  };
  const Case cases[] = {
      {"HTTPS request to " + url + " failed: refused", "HTTPS request to https://127.1.2.3:8081/type failed: refused"},
      {url + " and " + url, "https://127.1.2.3:8081/type and https://127.1.2.3:8081/type"},
      {"no URL in here", "no URL in here"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string got = error_text_without_query(c.error, url);
    EXPECT_EQ(got, c.expected);
    // Whatever the error text, no piece of the token may survive.
    EXPECT_EQ(got.find("s3cr"), std::string::npos);
  }
  // A URL with no query has nothing to cut, so the error comes back unchanged.
  EXPECT_EQ(error_text_without_query("to https://h:8081/back failed", "https://h:8081/back"),
            "to https://h:8081/back failed");
}

}  // namespace
}  // namespace velquora::stream
