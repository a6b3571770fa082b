// Keys typed over the live mirror with real X keyboard input: batching,
// order, encoding, Return's modes, keys that send nothing, and Escape.
// clang-format off
// gtest first: Xlib.h defines None and Bool, which gtest uses as names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <tk.h>
// clang-format on

#include "remote_input_fixture.h"

namespace velquora {
namespace {

using testing::RemoteInputTest;
using Clock = std::chrono::steady_clock;

class KeyHandling : public RemoteInputTest {
 protected:
  void SetUp() override {
    RemoteInputTest::SetUp();
    if (HasFatalFailure()) return;
    focus_label();
  }
  // Gives keysym a key code of its own on the test's display, which none
  // had: xdotool then presses that key as it is, instead of mapping a spare
  // key code for a moment that a slow client reading the map can miss.
  bool map_spare_key_code(KeySym keysym) {
    Display* d = Tk_Display(Tk_MainWindow(app->interp()));
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return false;
    int spare = 0;
    for (int code = max_code; code >= min_code && spare == 0; --code) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
      if (std::all_of(row, row + per_code, [](KeySym k) { return k == NoSymbol; })) spare = code;
    }
    XFree(map);
    if (spare == 0) return false;
    KeySym syms[2] = {keysym, keysym};
    XChangeKeyboardMapping(d, spare, 2, syms, 1);
    XSync(d, False);
    pump(50);
    app->call({"update"});
    return true;
  }
  void focus_label() {
    viewer->focus_screen();
    ASSERT_TRUE(wait_for([&] { return app->call_str({"focus"}) == *viewer->label_video; }, 3000));
  }
  // The command's own query, without the token.
  static std::string query_of(const sim::InputCommand& c) {
    return c.raw_query.substr(0, c.raw_query.find("control_token=") - (c.raw_query.find('&') != std::string::npos));
  }
  static std::vector<std::string> paths_and_queries(const std::vector<sim::InputCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
      const std::string q = query_of(c);
      out.push_back(q.empty() ? c.path : c.path + "?" + q);
    }
    return out;
  }
};

TEST_F(KeyHandling, AFastBurstIsOneTextCommandAfterTheQuietTime) {
  // A first key opens the connection, so that the burst is timed on it and a
  // handshake slowed by a sanitizer does not count against the quiet time.
  ASSERT_TRUE(xdo({"type", "x"}));
  ASSERT_TRUE(wait_commands(1));
  const std::vector<sim::InputCommand> opening = settled_commands();
  ASSERT_EQ(paths_and_queries(opening), std::vector<std::string>{"/type?text=x"});
  input->clear();

  // Timed from when the viewer had the c, not from when xdotool ended: a
  // slow client notices that end well after the key was handled.
  std::optional<Clock::time_point> typed;
  const auto watch = [&] {
    if (!typed && viewer->keyboard_text_buffer == "abc") typed = Clock::now();
  };
  // 30 ms apart, so that a quiet time not restarted by each key would end
  // too soon after the c.
  ASSERT_TRUE(xdo({"type", "--delay", "30", "abc"}, watch));
  ASSERT_TRUE(wait_for(
      [&] {
        watch();
        return input->wait_for_commands(1, 0);
      },
      3000));
  ASSERT_TRUE(typed) << "the text was never pending";
  const auto commands = settled_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(paths_and_queries(commands), std::vector<std::string>{"/type?text=abc"});
  EXPECT_EQ(commands[0].value("control_token"), kToken);
  ASSERT_EQ(commands[0].connection_id, opening[0].connection_id) << "the burst did not reuse the open connection";
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(commands[0].arrived - *typed).count();
  // 90 ms after the c; a look between events is at most a little late.
  EXPECT_GE(after, 50);
  EXPECT_LE(after, 400);
}

TEST_F(KeyHandling, ASpecialKeySendsTheTextTypedBeforeItFirst) {
  ASSERT_TRUE(xdo({"key", "--delay", "30", "a", "BackSpace", "x", "Delete", "y", "Left", "Right", "Up", "Down"}));
  ASSERT_TRUE(wait_commands(8));
  EXPECT_EQ(paths_and_queries(settled_commands()),
            (std::vector<std::string>{"/type?text=a", "/backspace_text", "/type?text=x", "/delete_text", "/type?text=y",
                                      "/cursor?direction=left", "/cursor?direction=right", "/cursor?direction=up",
                                      "/cursor?direction=down"}));
}

TEST_F(KeyHandling, TypedCharactersArePercentEncoded) {
  struct Case {
    std::vector<std::string> keys;
    std::string raw;  // the query's text parameter as sent
    std::string decoded;
  };
  const Case cases[] = {
      {{"key", "space"}, "text=%20", " "},
      {{"key", "slash"}, "text=/", "/"},
      // A key of its own (map_spare_key_code), as on a keyboard with é.
      {{"key", "eacute"}, "text=%C3%A9", "\xC3\xA9"},
      {{"key", "Tab"}, "text=%09", "\t"},
      {{"key", "plus", "ampersand"}, "text=%2B%26", "+&"},
  };
  ASSERT_TRUE(map_spare_key_code(XK_eacute));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    input->clear();
    ASSERT_TRUE(xdo(c.keys));
    ASSERT_TRUE(wait_commands(1));
    const auto commands = settled_commands(150);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].path, "/type");
    EXPECT_EQ(commands[0].raw_query.substr(0, c.raw.size() + 1), c.raw + "&");
    EXPECT_EQ(commands[0].value("text"), c.decoded);
    EXPECT_EQ(app->call_str({"focus"}), *viewer->label_video) << "the focus stays on the mirror";
  }
}

TEST_F(KeyHandling, ReturnIsPlainUnlessShiftOrAltIsHeld) {
  ASSERT_TRUE(xdo({"key", "Return"}));
  ASSERT_TRUE(wait_commands(1));
  ASSERT_TRUE(xdo({"key", "shift+Return"}));
  ASSERT_TRUE(wait_commands(2));
  // Held across the Return, so the X server's key state shows it; by
  // keycode, since xdotool would press the left key for either name.
  std::size_t n = 2;
  for (KeySym alt : {XK_Alt_L, XK_Alt_R}) {
    const std::string code = std::to_string(XKeysymToKeycode(Tk_Display(Tk_MainWindow(app->interp())), alt));
    ASSERT_TRUE(xdo({"keydown", code}));
    ASSERT_TRUE(xdo({"key", "Return"}));
    ASSERT_TRUE(wait_commands(++n));
    ASSERT_TRUE(xdo({"keyup", code}));
  }
  ASSERT_TRUE(xdo({"key", "ctrl+Return"}));
  ASSERT_TRUE(wait_commands(5));
  EXPECT_EQ(paths_and_queries(settled_commands()),
            (std::vector<std::string>{"/enter_text?mode=plain", "/enter_text?mode=newline", "/enter_text?mode=newline",
                                      "/enter_text?mode=newline", "/enter_text?mode=plain"}));
}

// The modifier let go a millisecond after Return, all of it at the X server
// before the viewer handles the Return: the press still counts as made with
// the modifier held.
TEST_F(KeyHandling, AModifierLetGoJustAfterReturnStillCounts) {
  Display* display = Tk_Display(Tk_MainWindow(app->interp()));
  std::size_t n = 0;
  for (KeySym modifier : {XK_Alt_L, XK_Alt_R, XK_Shift_R}) {
    const std::string code = std::to_string(XKeysymToKeycode(display, modifier));
    SCOPED_TRACE(XKeysymToString(modifier));
    // Without the event loop running, so that the viewer sees the Return
    // only once the release is in.
    ASSERT_TRUE(velquora::testing::run_program(
        {"xdotool", "keydown", code, "keydown", "Return", "sleep", "0.001", "keyup", code, "keyup", "Return"}));
    ASSERT_TRUE(wait_commands(++n));
  }
  EXPECT_EQ(
      paths_and_queries(settled_commands()),
      (std::vector<std::string>{"/enter_text?mode=newline", "/enter_text?mode=newline", "/enter_text?mode=newline"}));
}

TEST_F(KeyHandling, KeysWithoutACharacterSendNothing) {
  ASSERT_TRUE(xdo({"key", "--delay", "20", "F5", "Home", "End", "Prior", "Insert", "shift", "ctrl", "alt"}));
  pump(300);
  // A character after them proves the handler was listening all along.
  ASSERT_TRUE(xdo({"key", "z"}));
  ASSERT_TRUE(wait_commands(1));
  EXPECT_EQ(paths_and_queries(settled_commands()), std::vector<std::string>{"/type?text=z"});
}

TEST_F(KeyHandling, EscapeSendsPendingTextThenLeavesFullscreen) {
  viewer->toggle_fullscreen();
  ASSERT_TRUE(wait_for(
      [&] {
        return app->call_int({"wm", "attributes", *viewer->mirror_window, "-fullscreen"}) != 0;
      },
      3000));
  focus_label();
  // Without the flush the text would wait for this quiet time.
  viewer->keyboard_text_batch_ms = 10000;
  ASSERT_TRUE(xdo({"key", "--delay", "20", "q", "Escape"}));
  ASSERT_TRUE(wait_commands(1, 2000)) << "the pending text was sent at the Escape";
  EXPECT_EQ(paths_and_queries(input->commands()), std::vector<std::string>{"/type?text=q"});
  EXPECT_FALSE(viewer->mirror_fullscreen);
  EXPECT_TRUE(wait_for(
      [&] {
        return app->call_int({"wm", "attributes", *viewer->mirror_window, "-fullscreen"}) == 0;
      },
      3000));
  EXPECT_TRUE(ever_shown("Mirror fullscreen OFF."));
}

TEST_F(KeyHandling, TypingInTheDeviceIpEntryEditsItAndSendsNothing) {
  // The entries are locked while the stream runs: stop it, keep the token.
  viewer->stop();
  app->call({"focus", "-force", viewer->entry_device_ip});
  ASSERT_TRUE(wait_for([&] { return app->call_str({"focus"}) == viewer->entry_device_ip; }, 3000));
  app->call({viewer->entry_device_ip, "icursor", "end"});
  const std::string before = viewer->device_ip_var.get();
  ASSERT_TRUE(xdo({"type", "--delay", "20", "9"}));
  ASSERT_TRUE(xdo({"key", "BackSpace", "BackSpace"}));
  EXPECT_EQ(viewer->device_ip_var.get(), before.substr(0, before.size() - 1));
  EXPECT_TRUE(viewer->keyboard_text_buffer.empty());
  EXPECT_EQ(viewer->keyboard_command_queue->size(), 0u);
  EXPECT_TRUE(settled_commands().empty());

  // The handler itself leaves a key alone while an entry has the focus, even
  // one delivered to the mirror's label.
  for (const std::string& entry : {viewer->entry_device_ip, viewer->entry_url, viewer->entry_pin}) {
    app->call({"focus", "-force", entry});
    ASSERT_TRUE(wait_for([&] { return app->call_str({"focus"}) == entry; }, 3000));
    tk::Event e;
    e.widget = *viewer->label_video;
    e.keysym = "a";
    e.char_text = "a";
    EXPECT_EQ(viewer->on_key_press(e), tk::Flow::go_on) << entry;
    e.keysym = "BackSpace";
    e.char_text = "\b";
    EXPECT_EQ(viewer->on_key_press(e), tk::Flow::go_on) << entry;
    EXPECT_TRUE(viewer->keyboard_text_buffer.empty()) << entry;
    EXPECT_EQ(viewer->keyboard_command_queue->size(), 0u) << entry;
  }
}

TEST_F(KeyHandling, ModifierReleasesAloneAreConsumed) {
  tk::Event e;
  e.widget = *viewer->label_video;
  for (const char* k : {"Shift_L", "Control_R", "Alt_L", "Meta_R"}) {
    e.keysym = k;
    EXPECT_EQ(viewer->on_key_release(e), tk::Flow::consume) << k;
  }
  e.keysym = "a";
  EXPECT_EQ(viewer->on_key_release(e), tk::Flow::go_on);
}

}  // namespace
}  // namespace velquora
