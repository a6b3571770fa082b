// The viewer's windows against the real Tk under Xvfb with a window manager.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "shell/window_rules.h"
#include "viewer_fixture.h"
#include "x11_probe.h"

using velquora::testing::TempDir;
using velquora::testing::ViewerTest;
using Clock = std::chrono::steady_clock;

namespace {

// Records every value the status variable takes, with the time it took it.
struct StatusLog {
  // Every write is appended in order, with duplicates kept, so tests can count repeated messages
  // and compare their times.
  std::vector<std::pair<std::string, Clock::time_point>> entries;
  bool contains(const std::string& s) const {
    for (auto& e : entries)
      if (e.first == s) return true;
    return false;
  }
  // Returns the time of the first matching entry, or a default time point when the text never
  // appeared. Callers first check contains, so a gap is never measured from that default.
  Clock::time_point when(const std::string& s) const {
    for (auto& e : entries)
      if (e.first == s) return e.second;
    return {};
  }
};

}  // namespace

// Adds a status log and short Tk queries to the viewer fixture. Every test here drives the real
// widgets and reads their state back through Tk calls.
class ShellTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    // Stops here after a fatal failure in the base setup, so the lines below never touch a viewer
    // that was not built.
    if (HasFatalFailure()) return;
    log = std::make_shared<StatusLog>();
    auto l = log;
    // The callback holds its own shared_ptr to the log, keeping the log alive as long as the trace
    // can fire. It reads the variable after the write, so each entry holds the value actually
    // stored.
    viewer->status_var.trace_write([l, this] { l->entries.emplace_back(viewer->status_var.get(), Clock::now()); });
  }
  // Start-up ends with the focus message; the extra 150 ms lets the geometry and idle work that
  // follows it run. The wait's own result is not checked here.
  void settle() { wait_for_status("Keyboard/mouse focus moved to the mirror window.", 3000), pump(150); }
  // Both helpers dereference optional widget paths, so they are valid only while the mirror is
  // open.
  std::string mirror() { return *viewer->mirror_window; }
  std::string video() { return *viewer->label_video; }
  std::string cget(const std::string& w, const std::string& opt) { return app->call_str({w, "cget", opt}); }
  // The attribute reported by the window manager, with any nonzero value meaning fullscreen.
  bool fullscreen_attr() { return app->call_int({"wm", "attributes", mirror(), "-fullscreen"}) != 0; }
  // Tk lists toplevels from lowest to highest, so back() is the window in front. Splitting on
  // whitespace works because these paths contain no blanks.
  std::vector<std::string> stack_order() {
    tk::Obj l = app->call({"wm", "stackorder", "."});
    std::vector<std::string> out;
    std::istringstream in(l.str());
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  std::shared_ptr<StatusLog> log;
};

TEST_F(ShellTest, StartUpReportsMirrorThenFocusTwoHundredMsLater) {
  // Read before any event processing, so the focus timer has not yet written to the variable.
  EXPECT_EQ(status(), "Stopped");
  ASSERT_TRUE(wait_for_status("Keyboard/mouse focus moved to the mirror window.", 3000));
  ASSERT_TRUE(log->contains("Mirror window opened."));
  // The focus message follows a 200 ms timer; the bounds of 150 ms to 1500 ms leave room for timer
  // jitter and a slow machine.
  const auto gap = log->when("Keyboard/mouse focus moved to the mirror window.") - log->when("Mirror window opened.");
  EXPECT_GE(gap, std::chrono::milliseconds(150));
  EXPECT_LT(gap, std::chrono::milliseconds(1500));
  // Focus must land on the video label inside the mirror, not on the mirror toplevel.
  EXPECT_EQ(app->call_str({"focus"}), video());
}

TEST_F(ShellTest, WindowsOpenInTheDefaultPairLayout) {
  settle();
  EXPECT_EQ(app->call_str({"wm", "title", "."}), "Velquora Desktop Viewer");
  EXPECT_EQ(app->call_str({"wm", "title", mirror()}), "Velquora - Android Screen");
  // The focus message may wrap in the fallback font; a one-line status puts
  // the controller back at its launch height.
  viewer->set_status("ok");
  ASSERT_TRUE(wait_for_status("ok"));
  pump(200);
  // The mirror sits at x = 440, which is the controller's x of 40 plus its width of 380, plus a 20
  // px gap.
  EXPECT_TRUE(wait_for_geometry(".", "380x575+40+40")) << geometry(".");
  EXPECT_TRUE(wait_for_geometry(mirror(), "520x900+440+40")) << geometry(mirror());
  EXPECT_EQ(app->call_str({"wm", "minsize", "."}), "360 540");
  EXPECT_EQ(app->call_str({"wm", "minsize", mirror()}), "360 360");
  EXPECT_EQ(app->call_str({"wm", "resizable", "."}), "1 1");
  EXPECT_EQ(cget(video(), "-text"), "Android screen will appear here");
  EXPECT_EQ(cget(video(), "-foreground"), "#888888");
}

TEST_F(ShellTest, ControllerStartsWithItsInitialStates) {
  EXPECT_EQ(cget(viewer->btn_start, "-state"), "normal");
  EXPECT_EQ(cget(viewer->btn_stop, "-state"), "disabled");
  EXPECT_EQ(cget(viewer->btn_request_control, "-state"), "disabled");
  EXPECT_EQ(cget(viewer->btn_request_control, "-text"), "Request Remote Control");
  EXPECT_EQ(cget(viewer->entry_url, "-state"), "readonly");
  EXPECT_EQ(viewer->url_var.get(), "");
  EXPECT_EQ(cget(viewer->entry_device_ip, "-state"), "normal");
  EXPECT_EQ(cget(".panel.header.version", "-text"),
            "Version 1.2.12 Keyboard v2.8  \xE2\x80\xA2  Screen Sharing & Control  \xE2\x80\xA2  Dorvanel");
  // Start-up measures the one-line height of the status label. It is at least 1, which is what
  // controller_target_height uses as its baseline.
  ASSERT_TRUE(viewer->status_base_reqheight.has_value());
  EXPECT_GE(*viewer->status_base_reqheight, 1);
}

TEST_F(ShellTest, RequestButtonFollowsTheAccessStateTable) {
  struct Row {
    bool request_running, running;
    const char* token;
    bool accessibility;
    const char* state;
    const char* text;
  };
  // The table shows the order of precedence. A pending request wins even without a token. A token
  // disables the button whether or not a stream is running. The button is enabled only with no
  // token and no request.
  const Row rows[] = {
      {true, false, "", true, "disabled", "Waiting for approval on phone..."},
      {false, false, "tok", true, "disabled", "Request Remote Control"},
      {false, true, "tok", true, "disabled", "Remote Control Approved"},
      {false, true, "tok", false, "disabled", "Approved | Accessibility OFF"},
      {false, true, "", false, "normal", "Request Remote Control"},
  };
  for (const Row& r : rows) {
    viewer->control_request_running = r.request_running;
    viewer->running = r.running;
    viewer->set_control_token(r.token);
    viewer->accessibility_available = r.accessibility;
    viewer->refresh_remote_control_button();
    EXPECT_EQ(cget(viewer->btn_request_control, "-state"), r.state) << r.text;
    EXPECT_EQ(cget(viewer->btn_request_control, "-text"), r.text);
  }
  // Puts the flags back to their idle values so no later step inherits a running stream or a
  // token.
  viewer->running = false;
  viewer->control_request_running = false;
  viewer->set_control_token("");
}

TEST_F(ShellTest, LockingAndStreamButtonsFollowTheState) {
  // Locking disables the IP and PIN entries, while the URL entry stays readonly in both states.
  viewer->set_connection_inputs_locked(true);
  EXPECT_EQ(cget(viewer->entry_device_ip, "-state"), "disabled");
  EXPECT_EQ(cget(viewer->entry_pin, "-state"), "disabled");
  EXPECT_EQ(cget(viewer->entry_url, "-state"), "readonly");
  viewer->set_connection_inputs_locked(false);
  EXPECT_EQ(cget(viewer->entry_pin, "-state"), "normal");
  viewer->running = true;
  viewer->refresh_stream_buttons();
  EXPECT_EQ(cget(viewer->btn_start, "-state"), "disabled");
  EXPECT_EQ(cget(viewer->btn_stop, "-state"), "normal");
  viewer->running = false;
  viewer->refresh_stream_buttons();
  EXPECT_EQ(cget(viewer->btn_start, "-state"), "normal");
}

TEST_F(ShellTest, PinEntryRefusesAnythingButUpToSixDigits) {
  const std::string pin = viewer->entry_pin;
  struct Edit {
    std::string insert;
    std::string expected;
  };
  // Each insert is appended to the current content, so the expectations accumulate. Letters,
  // blanks and punctuation are refused. Non-ASCII decimal digits are accepted. After 1, 2, three
  // wide digits and 9 there are six digits, so the 0 is refused.
  const Edit edits[] = {
      {"12", "12"},
      {"a", "12"},
      {" ", "12"},
      {"-", "12"},
      {".", "12"},
      {"\xEF\xBC\x93", "12\xEF\xBC\x93"},              // full-width 3
      {"\xD9\xA4", "12\xEF\xBC\x93\xD9\xA4"},          // Arabic-Indic 4
      {"\xC2\xB2", "12\xEF\xBC\x93\xD9\xA4\xC2\xB2"},  // superscript 2
      {"9",
       "12\xEF\xBC\x93\xD9\xA4\xC2\xB2"
       "9"},
      {"0",
       "12\xEF\xBC\x93\xD9\xA4\xC2\xB2"
       "9"},  // a seventh digit
  };
  for (const Edit& e : edits) {
    app->call({pin, "insert", "end", e.insert});
    EXPECT_EQ(viewer->session_pin_var.get(), e.expected) << "after inserting " << e.insert;
  }
  app->call({pin, "delete", 0, "end"});
  EXPECT_EQ(viewer->session_pin_var.get(), "");
  // Tk switches -validate to none when a validation callback errors, so this shows every edit
  // above ran its check cleanly.
  EXPECT_EQ(cget(pin, "-validate"), "key") << "validation must stay on";
}

TEST_F(ShellTest, EveryEditRebuildsBothUrls) {
  const std::string ip = viewer->entry_device_ip;
  std::string typed;
  // Each keystroke rebuilds the control URL from whatever has been typed so far, even a partial
  // address. The stream URL stays empty while the PIN is empty.
  for (char c : std::string("10.0.0.7")) {
    app->call({ip, "insert", "end", std::string(1, c)});
    typed += c;
    EXPECT_EQ(viewer->control_url_var.get(), "https://" + typed + ":8081");
    EXPECT_EQ(viewer->url_var.get(), "") << "no PIN yet";
  }
  app->call({viewer->entry_pin, "insert", "end", "123456"});
  EXPECT_EQ(viewer->url_var.get(), "https://10.0.0.7:8080/stream?pin=123456");
  EXPECT_EQ(cget(viewer->entry_url, "-state"), "readonly");
  // Leading blanks leave the stream URL unchanged, so the address is trimmed before use.
  app->call({ip, "insert", 0, "  "});
  EXPECT_EQ(viewer->url_var.get(), "https://10.0.0.7:8080/stream?pin=123456");
  // Clearing the address empties both URLs even though the PIN is still set.
  app->call({ip, "delete", 0, "end"});
  EXPECT_EQ(viewer->control_url_var.get(), "");
  EXPECT_EQ(viewer->url_var.get(), "");
}

TEST_F(ShellTest, LongStatusGrowsTheControllerAndAShortOneShrinksIt) {
  settle();
  // The "Status: " prefix is dropped before display. The three 60-character words force the label
  // to wrap onto extra lines.
  viewer->set_status("Status: " + std::string(60, 'w') + " " + std::string(60, 'w') + " " + std::string(60, 'w'));
  ASSERT_TRUE(wait_for([&] { return viewer->controller_current_h != 575; }));
  pump(100);
  // The extra height of the wrapped label over the one-line baseline. The controller must grow by
  // exactly this, for example 575 + 32 for two extra 16 px lines.
  const int line_growth = app->call_int({"winfo", "reqheight", viewer->label_status}) - *viewer->status_base_reqheight;
  EXPECT_GT(line_growth, 0);
  EXPECT_EQ(viewer->controller_current_h, 575 + line_growth);
  EXPECT_TRUE(wait_for_geometry(".", "380x" + std::to_string(575 + line_growth) + "+40+40")) << geometry(".");
  EXPECT_EQ(status(), std::string(60, 'w') + " " + std::string(60, 'w') + " " + std::string(60, 'w'));

  viewer->set_status("short");
  // A one-line status brings the target back to the launch height of 575.
  ASSERT_TRUE(wait_for([&] { return viewer->controller_current_h == 575; }));
  pump(100);
  EXPECT_TRUE(wait_for_geometry(".", "380x575+40+40")) << geometry(".");
}

TEST_F(ShellTest, SameHeightStatusLeavesAMovedControllerWhereItIs) {
  settle();
  viewer->set_status("one line");
  ASSERT_TRUE(wait_for_status("one line"));
  // Moves the controller by hand; only the position is given, so its size stays.
  app->call({"wm", "geometry", ".", "+300+200"});
  pump(200);
  const std::string moved = geometry(".");
  viewer->set_status("another one-line message");
  ASSERT_TRUE(wait_for_status("another one-line message"));
  pump(100);
  // When the target height does not change, no geometry is reapplied, so the user's position
  // survives.
  EXPECT_EQ(geometry("."), moved);
}

TEST_F(ShellTest, StatusTextWithTclSyntaxShowsLiterally) {
  settle();
  // Brackets, braces, a dollar sign and a backslash would run commands or substitute values if the
  // text were evaluated as Tcl. It must be passed as one plain word.
  const std::string text = "[exit] {x} $y \\ [destroy .]";
  viewer->set_status(text);
  ASSERT_TRUE(wait_for_status(text));
  EXPECT_TRUE(app->exists("."));
  EXPECT_EQ(app->call_str({viewer->label_status, "cget", "-text"}), text);
}

TEST_F(ShellTest, FocusBurstGivesOneRaiseWithTheFirstSource) {
  settle();
  // The mirror is in front after start-up; a FocusIn from the controller
  // followed by one from the mirror before idle must raise with the
  // controller as source.
  app->call({"raise", mirror()});
  pump(100);
  // The first FocusIn schedules a single raise for idle time and records its source.
  app->call({"event", "generate", ".", "<FocusIn>", "-when", "now"});
  EXPECT_TRUE(viewer->pair_raise_pending);
  app->call({"event", "generate", mirror(), "<FocusIn>", "-when", "now"});
  app->call({"event", "generate", video(), "<FocusIn>", "-when", "now"});
  // The two later FocusIn events must not add raises or replace the source; idle then runs the one
  // pending raise.
  app->update_idletasks();
  EXPECT_FALSE(viewer->pair_raise_pending);
  pump(200);
  auto order = stack_order();
  ASSERT_GE(order.size(), 2u);
  // The controller was the first source, so it ends in front even though the mirror had focus
  // events afterwards.
  EXPECT_EQ(order.back(), ".") << "controller should be in front";

  // A lone FocusIn from the video label raises with the mirror as source, bringing the mirror back
  // in front.
  app->call({"event", "generate", video(), "<FocusIn>", "-when", "now"});
  app->update_idletasks();
  pump(200);
  order = stack_order();
  EXPECT_EQ(order.back(), mirror()) << "mirror should be in front";
}

TEST_F(ShellTest, HandMovedMirrorReturnsAtTheNextFocusIn) {
  settle();
  // Moves and resizes the mirror by hand; the next focus-driven raise lays the pair out again.
  app->call({"wm", "geometry", mirror(), "400x400+700+300"});
  pump(200);
  app->call({"event", "generate", video(), "<FocusIn>", "-when", "now"});
  app->update_idletasks();
  pump(200);
  EXPECT_TRUE(wait_for_geometry(mirror(), "520x900+440+40")) << geometry(mirror());
}

TEST_F(ShellTest, F11TogglesOnceWhicheverMirrorWidgetHasFocus) {
  settle();
  // F11 is tried both on the label and on the mirror toplevel itself. Tk also delivers a child's
  // key events to bindings on its toplevel, so each press must still flip the state exactly once.
  for (const std::string& target : {video(), mirror()}) {
    app->call({"focus", "-force", target});
    pump(100);
    app->call({"event", "generate", target, "<KeyPress-F11>", "-when", "now"});
    EXPECT_TRUE(viewer->mirror_fullscreen) << target;
    // The window manager applies fullscreen asynchronously, so the attribute is polled; the flag
    // is checked at once.
    ASSERT_TRUE(wait_for([&] { return fullscreen_attr(); }, 2000)) << target;
    EXPECT_EQ(status(), "Mirror fullscreen ON. Press Esc to exit.");

    app->call({"focus", "-force", target});
    app->call({"event", "generate", target, "<KeyPress-F11>", "-when", "now"});
    EXPECT_FALSE(viewer->mirror_fullscreen) << target;
    ASSERT_TRUE(wait_for([&] { return !fullscreen_attr(); }, 2000)) << target;
    pump(300);
    // Leaving fullscreen restores the default mirror geometry.
    EXPECT_TRUE(wait_for_geometry(mirror(), "520x900+440+40")) << geometry(mirror());
  }
}

TEST_F(ShellTest, EscapeLeavesFullscreenFromLabelOrWindow) {
  settle();
  for (const std::string& target : {video(), mirror()}) {
    // Enters fullscreen without a key, so only Escape's handling is under test.
    viewer->toggle_fullscreen();
    ASSERT_TRUE(wait_for([&] { return fullscreen_attr(); }, 2000));
    app->call({"focus", "-force", target});
    app->call({"event", "generate", target, "<KeyPress-Escape>", "-when", "now"});
    EXPECT_FALSE(viewer->mirror_fullscreen);
    ASSERT_TRUE(wait_for([&] { return !fullscreen_attr(); }, 2000));
    ASSERT_TRUE(wait_for_status("Mirror fullscreen OFF."));
    pump(200);
    EXPECT_TRUE(wait_for_geometry(mirror(), "520x900+440+40")) << geometry(mirror());
  }
}

TEST_F(ShellTest, ClosingAndReopeningTheMirror) {
  settle();
  const std::string first = mirror();
  // The X window tells a new window from the old one: the path stays.
  const std::string first_id = app->call_str({"winfo", "id", first});
  // Closing destroys the window, empties the optional path and resets the last display box to its
  // default.
  viewer->close_mirror_window();
  EXPECT_FALSE(app->exists(first));
  EXPECT_FALSE(viewer->mirror_window.has_value());
  EXPECT_EQ(viewer->last_display_box, velquora::DisplayBox{});
  ASSERT_TRUE(wait_for_status("Mirror window closed."));
  // With no mirror open, the focus request reports this instead of acting.
  viewer->focus_screen();
  ASSERT_TRUE(wait_for_status("Mirror window is not open yet."));

  viewer->create_mirror_window();
  ASSERT_TRUE(viewer->mirror_window.has_value());
  // The path is the same after reopening, so only the X window id shows that a new window was
  // built.
  EXPECT_NE(app->call_str({"winfo", "id", mirror()}), first_id);
  EXPECT_EQ(cget(video(), "-text"), "Android screen will appear here");
  // A second Open brings the same window forward.
  const std::string second_id = app->call_str({"winfo", "id", mirror()});
  // Opening while a mirror exists reuses it, keeping the same id, and still schedules the focus
  // move.
  viewer->create_mirror_window();
  EXPECT_EQ(app->call_str({"winfo", "id", mirror()}), second_id);
  ASSERT_TRUE(wait_for_status("Keyboard/mouse focus moved to the mirror window."));
}

TEST_F(ShellTest, FocusTimerOfAClosedMirrorDoesNothing) {
  settle();
  viewer->close_mirror_window();
  viewer->create_mirror_window();
  viewer->close_mirror_window();
  // Both focus timers started here belong to mirrors that are now closed; neither may write a
  // status, not even "not open yet".
  log->entries.clear();
  pump(400);
  EXPECT_FALSE(log->contains("Keyboard/mouse focus moved to the mirror window."));
  EXPECT_FALSE(log->contains("Mirror window is not open yet."));
}

// A mirror closed and reopened within 200 ms: the new window has the old
// one's path, yet only its own timer moves the focus.
TEST_F(ShellTest, FocusTimerOfAReplacedMirrorLeavesTheNewOneAlone) {
  // The two mirrors share one path, so a timer that checked only the path would move focus twice.
  settle();
  viewer->close_mirror_window();
  viewer->create_mirror_window();
  viewer->close_mirror_window();
  viewer->create_mirror_window();
  log->entries.clear();
  pump(600);
  int focus_reports = 0;
  // Exactly one focus report, coming from the timer of the last mirror.
  for (auto& e : log->entries) focus_reports += e.first == "Keyboard/mouse focus moved to the mirror window.";
  EXPECT_EQ(focus_reports, 1);
}

TEST_F(ShellTest, FullscreenButtonOpensAClosedMirror) {
  settle();
  viewer->close_mirror_window();
  pump(100);
  log->entries.clear();
  // Asking for fullscreen with no mirror opens one first, and then goes fullscreen.
  viewer->toggle_fullscreen();
  ASSERT_TRUE(viewer->mirror_window.has_value());
  EXPECT_TRUE(viewer->mirror_fullscreen);
  // The 200 ms focus timer gives the fourth report; a loaded machine may
  // run it late, and a fifth must not follow.
  wait_for([&] { return log->entries.size() >= 4 && fullscreen_attr(); }, 5000);
  pump(300);
  std::vector<std::string> seen;
  for (auto& e : log->entries) seen.push_back(e.first);
  // The order is opened, an immediate focus report, fullscreen on, and then the report from the
  // 200 ms focus timer.
  const std::vector<std::string> expected = {
      "Mirror window opened.", "Keyboard/mouse focus moved to the mirror window.",
      "Mirror fullscreen ON. Press Esc to exit.", "Keyboard/mouse focus moved to the mirror window."};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(fullscreen_attr());
}

TEST_F(ShellTest, ANewNoticeReplacesTheOldAndItsTimerSparesTheNewOne) {
  settle();
  // A duration of 200 ms is raised to 1000 ms, so this notice is still open at 600 ms.
  viewer->show_auto_dismiss_notice("First", "one", 200);  // raised to 1000 ms
  ASSERT_TRUE(viewer->auto_notice_popup.has_value());
  const std::string first = *viewer->auto_notice_popup;
  pump(600);
  EXPECT_TRUE(app->exists(first)) << "durations below 1000 ms are raised to 1000 ms";
  // A new notice destroys the one still showing before it builds its own.
  viewer->show_auto_dismiss_notice("Accessibility is OFF", "second message", 3500);
  const std::string second = *viewer->auto_notice_popup;
  EXPECT_FALSE(app->exists(first));
  EXPECT_EQ(app->call_str({"wm", "title", second}), "Accessibility is OFF");
  EXPECT_EQ(app->call_str({second + ".body.title", "cget", "-text"}), "Accessibility is OFF");
  EXPECT_EQ(app->call_str({second + ".body.title", "cget", "-foreground"}), "#b3261e");
  // The notice's texts use the family the windows use (a stand-in where
  // Segoe UI is not installed).
  const std::string family = velquora::ui_font_family(app->font_families());
  for (const char* part : {".body.title", ".body.message"}) {
    const std::string font = app->call_str({second + part, "cget", "-font"});
    EXPECT_EQ(app->call_str({"lindex", font, 0}), family) << part;
  }
  // By now 1300 ms have passed, more than the first notice's 1000 ms. Its timer has fired but must
  // leave the second notice alone, which it can do only by checking which popup it was created
  // for.
  pump(700);  // the first notice's timer has fired by now
  EXPECT_TRUE(app->exists(second));
  EXPECT_EQ(viewer->auto_notice_popup, second);
  // The second notice closes itself within its 3500 ms, and the viewer's record of it is cleared.
  ASSERT_TRUE(wait_for([&] { return !app->exists(second); }, 4000));
  EXPECT_FALSE(viewer->auto_notice_popup.has_value());
}

TEST_F(ShellTest, NoticeIsCentredOverTheControllerAndClosesOnEscape) {
  settle();
  viewer->show_auto_dismiss_notice("Narrow", "hi", 3500);
  const std::string popup = *viewer->auto_notice_popup;
  pump(300);
  const int w = app->call_int({"winfo", "reqwidth", popup});
  // x = controller rootx + (controller width - popup reqwidth) / 2, and y is found the same way
  // from the heights.
  const int expected_x = app->call_int({"winfo", "rootx", "."}) + (app->call_int({"winfo", "width", "."}) - w) / 2;
  const int expected_y = app->call_int({"winfo", "rooty", "."}) +
                         (app->call_int({"winfo", "height", "."}) - app->call_int({"winfo", "reqheight", popup})) / 2;
  // Only the position after the first '+' is compared, so the check does not depend on the popup's
  // size text.
  EXPECT_EQ(app->call_str({"wm", "geometry", popup}).substr(app->call_str({"wm", "geometry", popup}).find('+')),
            "+" + std::to_string(expected_x) + "+" + std::to_string(expected_y));
  // Transient to the controller, so the window manager keeps the notice tied to it.
  EXPECT_EQ(app->call_str({"wm", "transient", popup}), ".");
  app->call({"focus", "-force", popup});
  pump(100);
  // Escape on an inner label closes the whole notice, not just that widget.
  app->call({"event", "generate", popup + ".body.message", "<KeyPress-Escape>", "-when", "now"});
  EXPECT_FALSE(app->exists(popup));
  EXPECT_FALSE(viewer->auto_notice_popup.has_value());

  viewer->show_auto_dismiss_notice("Wide", std::string(200, 'x'), 3500);
  const std::string wide = *viewer->auto_notice_popup;
  pump(300);
  // A click on the notice's body also closes it; the 200-character message makes this notice
  // wider.
  app->call({"event", "generate", wide + ".body", "<ButtonPress-1>", "-when", "now"});
  EXPECT_FALSE(app->exists(wide));
}

TEST_F(ShellTest, ReleaseAnywhereReachesTheGlobalHandlerHarmlessly) {
  settle();
  // A release over an ordinary button and one over the video label both reach the global handler.
  // Neither may start a press or end the program.
  app->call({"event", "generate", viewer->btn_start, "<ButtonRelease-1>", "-when", "now"});
  app->call({"event", "generate", video(), "<ButtonRelease-1>", "-when", "now", "-x", 5, "-y", 5});
  EXPECT_FALSE(viewer->mouse_down);
  EXPECT_TRUE(app->exists("."));
}

TEST_F(ShellTest, CloseBoxShutsDownInOrder) {
  settle();
  const std::string m = mirror();
  // Shutdown stops the stream, sets both worker stop events and destroys the mirror and then the
  // controller.
  viewer->on_close();
  EXPECT_FALSE(viewer->running);
  EXPECT_TRUE(viewer->keyboard_command_stop->is_set());
  EXPECT_TRUE(viewer->file_monitor_stop->is_set());
  EXPECT_FALSE(app->exists(m));
  EXPECT_FALSE(app->exists("."));
}

TEST_F(ShellTest, CloseBoxWithTheMirrorAlreadyClosed) {
  settle();
  viewer->close_mirror_window();
  // Shutdown must still destroy the controller when there is no mirror to close.
  viewer->on_close();
  EXPECT_FALSE(app->exists("."));
}

TEST_F(ShellTest, StartUpCreatesNoTrustFileOrFolder) {
  // The trust-file path is computed under the app-data folder, but nothing is created until
  // fingerprints are stored.
  EXPECT_EQ(viewer->tls_trust_file, appdata->path() / "Dorvanel" / "Velquora" / "trusted_tls_fingerprints.json");
  EXPECT_FALSE(std::filesystem::exists(appdata->path() / "Dorvanel"));
  EXPECT_TRUE(viewer->trusted_tls_fingerprints.empty());
}

// The content, laid out for Windows, fits the controller at its launch size
// with the font family used here: the whole version line, the panel and a
// one-line status. At the minimum size the status text stays in view.
TEST_F(ShellTest, ControllerContentFitsItsLaunchAndMinimumSizes) {
  settle();
  auto num = [&](const char* what, const std::string& w) { return app->call_int({"winfo", what, w}); };
  const std::string version = ".panel.header.version";
  const std::string label = viewer->label_status;
  // The checks below assume the launch size, so a different size stops the test here.
  ASSERT_EQ(geometry("."), "380x575+40+40");
  EXPECT_LE(num("reqwidth", version), num("width", version)) << "the version line is clipped";
  EXPECT_LE(num("reqwidth", viewer->panel), 380);
  EXPECT_LE(num("reqheight", viewer->panel), 575);
  EXPECT_LE(num("reqwidth", label), num("width", label)) << status();
  // The start-up status must fit on one line, at the baseline height.
  EXPECT_EQ(num("reqheight", label), *viewer->status_base_reqheight) << "one line: " << status();

  // Shrinks the controller to its 360x540 minimum size.
  app->call({"wm", "geometry", ".", "360x540"});
  ASSERT_TRUE(wait_for([&] { return num("height", ".") == 540 && num("width", ".") == 360; }, 2000));
  app->update_idletasks();
  // The label's bottom edge relative to the controller's top: its y offset inside the window plus
  // its height.
  const int bottom = num("rooty", label) - num("rooty", ".") + num("height", label);
  EXPECT_LE(bottom, 540) << "the status label reaches below the window";
  // The label gets its full requested height, so no line is cut off.
  EXPECT_EQ(num("height", label), num("reqheight", label));
  EXPECT_LE(num("reqwidth", label), num("width", label)) << status();
  EXPECT_TRUE(app->call_int({"winfo", "viewable", label}));
}

// A desktop groups windows by their class: both windows carry the
// program's, and a reopened mirror keeps it and its instance name.
TEST_F(ShellTest, BothWindowsCarryTheProgramsWindowClass) {
  settle();
  probe::X11Probe x(*app);
  EXPECT_EQ(app->call_str({"winfo", "class", "."}), "Velquora");
  // The instance name comes first and the class second. The controller's instance is the
  // lower-case program name.
  EXPECT_EQ(x.wm_class("."), (probe::WmClass{"velquora", "Velquora"}));
  // Three close-and-reopen cycles check that every new mirror gets the same instance and class
  // again.
  for (int opening = 0; opening < 3; ++opening) {
    EXPECT_EQ(app->call_str({"winfo", "class", mirror()}), "Velquora");
    EXPECT_EQ(x.wm_class(mirror()), (probe::WmClass{"mirror", "Velquora"})) << "opening " << opening;
    viewer->close_mirror_window();
    viewer->create_mirror_window();
    pump(100);
  }
}

// Fullscreen left from outside (here wmctrl, as a user's desktop would):
// the next raise sees it, lays the pair out again, and F11 asks for
// fullscreen instead of reporting it off.
TEST_F(ShellTest, FullscreenLeftFromOutsideIsSeen) {
  settle();
  probe::X11Probe x(*app);
  viewer->toggle_fullscreen();
  ASSERT_TRUE(wait_for([&] { return fullscreen_attr(); }, 2000));
  // Removes fullscreen through the window manager, going round the viewer entirely.
  ASSERT_EQ(probe::run({"wmctrl", "-i", "-r", x.client_window_hex(mirror()), "-b", "remove,fullscreen"}), 0);
  ASSERT_TRUE(wait_for([&] { return !fullscreen_attr(); }, 2000));
  pump(100);
  // The next raise reads the attribute as off, clears mirror_fullscreen and lays the pair out
  // again.
  app->call({"event", "generate", video(), "<FocusIn>", "-when", "now"});
  app->update_idletasks();
  pump(300);
  EXPECT_FALSE(viewer->mirror_fullscreen);
  EXPECT_TRUE(wait_for_geometry(mirror(), "520x900+440+40")) << geometry(mirror());

  app->call({"focus", "-force", video()});
  // Because the viewer now knows fullscreen is off, F11 asks for fullscreen rather than reporting
  // it off.
  app->call({"event", "generate", video(), "<KeyPress-F11>", "-when", "now"});
  EXPECT_TRUE(viewer->mirror_fullscreen);
  EXPECT_TRUE(wait_for_status("Mirror fullscreen ON. Press Esc to exit."));
  EXPECT_TRUE(wait_for([&] { return fullscreen_attr(); }, 2000));
}
