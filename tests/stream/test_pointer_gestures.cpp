// Taps, swipes and long presses over the live mirror picture, with real X
// pointer input; and the drag threshold on the handlers themselves.
// clang-format off
// gtest first: Xlib.h defines None and Bool, which gtest uses as names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <utility>

#include "remote_input_fixture.h"
#include "stream/gesture_rules.h"

namespace velquora {
namespace {

using testing::RemoteInputTest;
namespace vs = stream;

std::string ratio(double v) {
  return vs::path_ratio(v);
}

class PointerGestures : public RemoteInputTest {
 protected:
  void SetUp() override {
    RemoteInputTest::SetUp();
    if (HasFatalFailure()) return;
    box = viewer->last_display_box;
    // The picture must not fill the label: the bars beside it are tested.
    ASSERT_GT(box.offset_x, 20) << "label and frame sizes leave no side bars";
  }
  // The ratio the viewer must send for label point (x, y).
  ScreenRatio expected(int x, int y) const { return *vs::ratio_clamped(box, x, y); }
  int mid_x() const { return box.offset_x + box.img_w / 2; }
  int mid_y() const { return box.offset_y + box.img_h / 2; }
  // A pointer event at label point (x, y), for feeding the handlers directly.
  tk::Event event_at(int x, int y) {
    tk::Event e;
    e.widget = *viewer->label_video;
    std::tie(e.x_root, e.y_root) = screen_of(x, y);
    e.x = x;
    e.y = y;
    return e;
  }

  DisplayBox box;
};

TEST_F(PointerGestures, ClickSendsOneTapAtTheReleasePoint) {
  const int x = box.offset_x + box.img_w / 3, y = box.offset_y + box.img_h / 4;
  std::vector<std::string> click = move_to(x, y);
  click.insert(click.end(), {"mousedown", "1", "sleep", "0.2", "mouseup", "1"});
  ASSERT_TRUE(xdo(click));
  ASSERT_TRUE(wait_commands(1));
  const auto commands = settled_commands();
  ASSERT_EQ(commands.size(), 1u) << "three release handlers, one tap";
  const ScreenRatio at = expected(x, y);
  EXPECT_EQ(commands[0].path, "/smarttap");
  EXPECT_EQ(commands[0].raw_query.substr(0, commands[0].raw_query.find("&control_token=")),
            "rx=" + ratio(at.rx) + "&ry=" + ratio(at.ry));
  EXPECT_EQ(commands[0].value("control_token"), kToken);
  EXPECT_EQ(commands[0].status, 200);
  EXPECT_TRUE(ever_shown(vs::mouse_down_message(x, y, box)));
  EXPECT_TRUE(ever_shown(vs::tap_message(at)));
  EXPECT_FALSE(viewer->mouse_down);
}

TEST_F(PointerGestures, HoldSendsTheLongPressAndItsReleaseNothing) {
  const int x = mid_x() + 30, y = mid_y() - 40;
  std::vector<std::string> press = move_to(x, y);
  press.insert(press.end(), {"mousedown", "1"});
  ASSERT_TRUE(xdo(press));
  ASSERT_TRUE(wait_commands(1));
  const ScreenRatio at = expected(x, y);
  auto commands = input->commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].path, "/longpress");
  EXPECT_EQ(commands[0].value("rx"), ratio(at.rx));
  EXPECT_EQ(commands[0].value("ry"), ratio(at.ry));
  EXPECT_EQ(commands[0].value("duration"), "700");
  EXPECT_TRUE(viewer->long_press_sent);
  EXPECT_TRUE(wait_for([&] { return ever_shown(vs::long_press_message(at)); }));

  ASSERT_TRUE(xdo({"mouseup", "1"}));
  EXPECT_EQ(settled_commands(500).size(), 1u) << "the release of a long press sends nothing";
  EXPECT_FALSE(viewer->long_press_sent);
  EXPECT_FALSE(viewer->mouse_down);
}

TEST_F(PointerGestures, DragSendsASwipeWithSignedDisplacement) {
  const int x1 = mid_x() + 100, y1 = mid_y();
  const int x2 = x1 - 120, y2 = y1 + 60;
  std::vector<std::string> drag = move_to(x1, y1);
  drag.insert(drag.end(), {"mousedown", "1"});
  for (int step = 1; step <= 4; ++step) {
    const auto path = move_to(x1 + (x2 - x1) * step / 4, y1 + (y2 - y1) * step / 4);
    drag.insert(drag.end(), path.begin(), path.end());
    drag.insert(drag.end(), {"sleep", "0.03"});
  }
  drag.insert(drag.end(), {"mouseup", "1"});
  ASSERT_TRUE(xdo(drag));
  ASSERT_TRUE(wait_commands(1));
  const auto commands = settled_commands();
  ASSERT_EQ(commands.size(), 1u);
  const ScreenRatio from = expected(x1, y1), to = expected(x2, y2);
  EXPECT_EQ(commands[0].path, "/swipe");
  EXPECT_EQ(commands[0].raw_query.substr(0, commands[0].raw_query.find("&control_token=")),
            "rx1=" + ratio(from.rx) + "&ry1=" + ratio(from.ry) + "&rx2=" + ratio(to.rx) + "&ry2=" + ratio(to.ry) +
                "&duration=500");
  EXPECT_TRUE(ever_shown("Swipe sent: dx=-120, dy=60, duration=500ms"));
}

TEST_F(PointerGestures, SwipeEndingOutsideThePictureIsClampedToItsEdge) {
  const int x1 = mid_x(), y1 = mid_y();
  std::vector<std::string> drag = move_to(x1, y1);
  // Down and to the left, past the bars and off the mirror window.
  drag.insert(drag.end(),
              {"mousedown", "1", "sleep", "0.05", "mousemove", "2", "1075", "sleep", "0.05", "mouseup", "1"});
  ASSERT_TRUE(xdo(drag));
  ASSERT_TRUE(wait_commands(1));
  const auto commands = settled_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].path, "/swipe");
  EXPECT_EQ(commands[0].value("rx1"), ratio(expected(x1, y1).rx));
  EXPECT_EQ(commands[0].value("rx2"), "0.00000");
  EXPECT_EQ(commands[0].value("ry2"), "1.00000");
  EXPECT_EQ(commands[0].status, 200);
}

TEST_F(PointerGestures, PressOnTheBarsReportsAndSendsNothing) {
  const int x = box.offset_x / 2, y = mid_y();
  std::vector<std::string> click = move_to(x, y);
  click.insert(click.end(), {"mousedown", "1", "sleep", "0.1", "mouseup", "1"});
  ASSERT_TRUE(xdo(click));
  EXPECT_TRUE(wait_for([&] { return ever_shown(vs::mouse_down_outside_message(x, y, box)); }));
  EXPECT_TRUE(settled_commands(800).empty()) << "neither a tap nor a long press";
  EXPECT_FALSE(viewer->mouse_down);
}

TEST_F(PointerGestures, ClosingTheMirrorDuringAPressSendsNothingLater) {
  std::vector<std::string> press = move_to(mid_x(), mid_y());
  press.insert(press.end(), {"mousedown", "1"});
  ASSERT_TRUE(xdo(press));
  // xdotool is done once the X server has the press; Tk may take a moment.
  ASSERT_TRUE(wait_for([&] { return viewer->mouse_down; }));
  viewer->close_mirror_window();
  EXPECT_FALSE(viewer->mouse_down);
  pump(700);  // past the long-press time
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  EXPECT_TRUE(settled_commands().empty());
}

TEST_F(PointerGestures, WithoutAccessTheGestureStillEndsWithItsMessage) {
  viewer->set_control_token("");
  const int x = mid_x(), y = mid_y();
  std::vector<std::string> click = move_to(x, y);
  click.insert(click.end(), {"mousedown", "1", "mouseup", "1"});
  ASSERT_TRUE(xdo(click));
  const std::string tap = vs::tap_message(expected(x, y));
  ASSERT_TRUE(wait_for([&] { return ever_shown(tap); }));
  const long refusal = shown_at("Remote Control: Click Request Remote Control and approve it on the phone.");
  ASSERT_GE(refusal, 0);
  EXPECT_GT(shown_at(tap), refusal) << "the sender's refusal comes first";
  EXPECT_TRUE(settled_commands().empty());
}

// Text typed just before a click is in the keyboard queue once the press is
// handled, and so reaches the phone ahead of the gesture.
TEST_F(PointerGestures, APressSendsTheTextTypedBeforeItFirst) {
  viewer->focus_screen();
  ASSERT_TRUE(wait_for([&] { return app->call_str({"focus"}) == *viewer->label_video; }, 3000));
  viewer->long_press_trigger_ms = 60000;  // the button is held a while below
  const int x = mid_x(), y = mid_y();
  std::vector<std::string> press{"xdotool"};
  const auto to = move_to(x, y);
  press.insert(press.end(), to.begin(), to.end());
  press.insert(press.end(), {"mousedown", "1"});
  // Without the event loop running: the viewer then handles the keys and
  // the press in one go, before the text's batch time can run out.
  ASSERT_TRUE(velquora::testing::run_program({"xdotool", "type", "--delay", "0", "hello"}));
  ASSERT_TRUE(velquora::testing::run_program(press));
  ASSERT_TRUE(wait_for([&] { return viewer->mouse_down; }));
  EXPECT_EQ(viewer->keyboard_text_buffer, "") << "the text still waits for its batch";
  EXPECT_FALSE(viewer->keyboard_text_flush_after_id);
  // The gesture's command goes on a thread of its own, not through the
  // keyboard queue, so only the text's head start orders the two: the idle
  // keyboard worker sends it while the button is down.
  ASSERT_TRUE(wait_commands(1));
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  ASSERT_TRUE(wait_commands(2));
  const auto commands = settled_commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].path, "/type");
  EXPECT_EQ(commands[0].value("text"), "hello");
  // A tap, or a swipe on the spot when a loaded machine took 0.6 s for the
  // text.
  EXPECT_TRUE(commands[1].path == "/smarttap" || commands[1].path == "/swipe") << commands[1].path;
  EXPECT_EQ(commands[1].value(commands[1].path == "/swipe" ? "rx1" : "rx"), ratio(expected(x, y).rx));
}

// The handlers fed directly, so that the pixel distances are exact.
TEST_F(PointerGestures, FifteenPixelsOfMotionCancelTheLongPressFourteenDoNot) {
  struct Case {
    int dx, dy;
    const char* path;  // what the phone gets
  };
  const Case cases[] = {
      {14, 0, "/longpress"}, {0, -14, "/longpress"}, {15, 0, "/swipe"}, {0, -15, "/swipe"}, {-15, 14, "/swipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    input->clear();
    const int x = mid_x(), y = mid_y();
    viewer->on_mouse_down(event_at(x, y));
    viewer->on_mouse_down(event_at(x, y));  // the window's binding repeats the press
    viewer->on_mouse_drag(event_at(x + c.dx, y + c.dy));
    pump(700);
    // A loaded machine may leave the due long-press timer behind other
    // events when the pump's time is up; it runs before the release.
    app->call({"update"});
    // Released at the press point: a long press already sent, or a late
    // release that is a short swipe.
    viewer->on_mouse_up_global(event_at(x, y));
    viewer->on_mouse_up_global(event_at(x, y));
    ASSERT_TRUE(wait_commands(1));
    const auto commands = settled_commands(200);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].path, c.path);
  }
}

// The phone sends one picture and falls silent, as a phone does while its
// screen stays still: no later frame puts the display box right.
class PointerAfterResize : public PointerGestures {
 protected:
  PointerAfterResize() { stall_after_frames = 1; }
  void SetUp() override {
    PointerGestures::SetUp();
    if (HasFatalFailure()) return;
    label = *viewer->label_video;
    first_label_w = label_w();
    first_label_h = label_h();
  }
  int label_w() { return app->call_int({"winfo", "width", label}); }
  int label_h() { return app->call_int({"winfo", "height", label}); }
  // The box of the first picture where Tk draws it in the label as it is now.
  DisplayBox drawn_box() {
    const int inset = app->call_int({"winfo", "pixels", label, app->call({label, "cget", "-borderwidth"})}) +
                      app->call_int({"winfo", "pixels", label, app->call({label, "cget", "-highlightthickness"})});
    return vs::place_in_label(box.img_w, box.img_h, label_w(), label_h(), inset);
  }
  // Fullscreen, with the label grown and the box given time to follow.
  void go_fullscreen() {
    viewer->toggle_fullscreen();
    ASSERT_TRUE(wait_for([&] { return label_w() > first_label_w + 200; }, 5000)) << "no fullscreen";
    wait_for([&] { return viewer->last_display_box == drawn_box(); }, 1000);
  }

  std::string label;
  int first_label_w = 0, first_label_h = 0;
};

TEST_F(PointerAfterResize, ClickAfterFullscreenMapsThroughThePictureWhereItIsNow) {
  go_fullscreen();
  if (HasFatalFailure()) return;
  const DisplayBox now = drawn_box();
  ASSERT_NE(now.offset_x, box.offset_x);
  const int x = label_w() / 2, y = label_h() / 2;
  ASSERT_FALSE(vs::ratio_in_box(box, x, y)) << "the middle lay outside the first box";
  std::vector<std::string> click = move_to(x, y);
  click.insert(click.end(), {"mousedown", "1", "sleep", "0.1", "mouseup", "1"});
  ASSERT_TRUE(xdo(click));
  ASSERT_TRUE(wait_commands(1)) << "the press was refused as outside";
  const auto commands = settled_commands();
  ASSERT_EQ(commands.size(), 1u);
  const ScreenRatio at = *vs::ratio_clamped(now, x, y);
  EXPECT_EQ(commands[0].path, "/smarttap");
  EXPECT_EQ(commands[0].value("rx"), ratio(at.rx));
  EXPECT_EQ(commands[0].value("ry"), ratio(at.ry));
  EXPECT_EQ(stream_stats->frames_sent.load(), 1u) << "a later frame set the box";

  // Back to the window: the picture is where the first frame put it.
  viewer->exit_fullscreen();
  ASSERT_TRUE(wait_for([&] { return label_w() == first_label_w && label_h() == first_label_h; }, 5000));
  EXPECT_TRUE(wait_for([&] { return viewer->last_display_box == drawn_box(); }, 1000));
  EXPECT_EQ(viewer->last_display_box, box);
}

// A frame resampled for the label's old size and swapped in after the label
// changed size: its box is where Tk draws it in the label as it is now,
// read back from the screen. The frame's pixels tell their own position.
TEST_F(PointerAfterResize, FrameFittedBeforeTheResizeIsBoxedWhereItIsDrawn) {
  std::uint64_t serial = std::uint64_t{1} << 62;
  const auto swap_in_frame_fitted_first = [&] {
    auto frame = std::make_shared<vs::DisplayFrame>();
    frame->width = box.img_w;
    frame->height = box.img_h;
    frame->rgb.resize(static_cast<std::size_t>(box.img_w) * box.img_h * 3);
    for (int y = 0; y < box.img_h; ++y)
      for (int x = 0; x < box.img_w; ++x) {
        std::uint8_t* px = &frame->rgb[(static_cast<std::size_t>(y) * box.img_w + x) * 3];
        px[0] = static_cast<std::uint8_t>(x % 256);
        px[1] = static_cast<std::uint8_t>(y % 256);
        px[2] = static_cast<std::uint8_t>(0x80 | (x / 256) << 4 | y / 256);
      }
    frame->box = box;
    frame->label_w = first_label_w;
    frame->label_h = first_label_h;
    frame->serial = ++serial;
    viewer->update_ui(viewer->thread, frame);
    ASSERT_EQ(viewer->current_photo.name(), app->call_str({label, "cget", "-image"})) << "not swapped in";
    app->call({"update", "idletasks"});
  };
  // The frame's pixel shown at label point (x, y), none where none is.
  Display* display = Tk_Display(Tk_MainWindow(app->interp()));
  const auto frame_pixel_at = [&](int x, int y) -> std::optional<std::pair<int, int>> {
    const auto window = static_cast<Window>(std::stoul(app->call_str({"winfo", "id", label}), nullptr, 0));
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return std::nullopt;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    const int r = static_cast<int>(p >> 16 & 0xff), g = static_cast<int>(p >> 8 & 0xff), b = static_cast<int>(p & 0xff);
    if ((b & 0x80) == 0) return std::nullopt;
    return std::pair{r + 256 * (b >> 4 & 0x7), g + 256 * (b & 0xf)};
  };
  const auto check_drawn = [&] {
    const DisplayBox now = viewer->last_display_box;
    const int w = std::min(now.img_w, label_w() - now.offset_x), h = std::min(now.img_h, label_h() - now.offset_y);
    for (const auto& [x, y] :
         {std::pair{now.offset_x, now.offset_y}, std::pair{now.offset_x + w - 1, now.offset_y},
          std::pair{now.offset_x, now.offset_y + h - 1}, std::pair{now.offset_x + w / 2, now.offset_y + h / 2},
          std::pair{now.offset_x + w - 1, now.offset_y + h - 1}})
      EXPECT_EQ(frame_pixel_at(x, y), std::pair(x - now.offset_x, y - now.offset_y)) << x << "," << y;
    if (now.offset_x > 0) {
      EXPECT_EQ(frame_pixel_at(now.offset_x - 1, now.offset_y), std::nullopt);
    }
    if (now.offset_y > 0) {
      EXPECT_EQ(frame_pixel_at(now.offset_x, now.offset_y - 1), std::nullopt);
    }
  };

  go_fullscreen();
  if (HasFatalFailure()) return;
  swap_in_frame_fitted_first();
  if (HasFatalFailure()) return;
  EXPECT_EQ(viewer->last_display_box, drawn_box());
  EXPECT_NE(viewer->last_display_box, box);
  check_drawn();

  // Smaller than the picture: Tk draws it from its top-left corner.
  viewer->exit_fullscreen();
  ASSERT_TRUE(wait_for([&] { return label_w() == first_label_w; }, 5000));
  // The pair raise that the focus queued lays the pair out once more first.
  pump(300);
  ASSERT_TRUE(wait_for([&] { return !viewer->pair_raise_pending; }, 3000));
  app->call({"wm", "geometry", *viewer->mirror_window, "360x400"});
  ASSERT_TRUE(wait_for([&] { return label_w() < box.img_w && label_h() < box.img_h; }, 5000));
  pump(100);
  swap_in_frame_fitted_first();
  if (HasFatalFailure()) return;
  EXPECT_EQ(viewer->last_display_box, (DisplayBox{0, 0, box.img_w, box.img_h}));
  check_drawn();
}

// The handlers fed directly and the event loop run by the test: the release
// comes 550 ms after the press has armed its timer, and whatever timer is due
// by then has run first, however slow the machine.
TEST_F(PointerGestures, HoldOfFiveHundredFiftyMillisecondsIsALongPress) {
  const int x = mid_x(), y = mid_y();
  viewer->on_mouse_down(event_at(x, y));
  const auto armed = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - armed < std::chrono::milliseconds(550)) pump(5);
  app->call({"update"});
  viewer->on_mouse_up_global(event_at(x, y));
  ASSERT_TRUE(wait_commands(1));
  const auto commands = settled_commands(300);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].path, "/longpress");
}

}  // namespace
}  // namespace velquora
