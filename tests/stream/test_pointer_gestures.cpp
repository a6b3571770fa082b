// Taps, swipes and long presses over the live mirror picture, with real X
// pointer input; and the drag threshold on the handlers themselves.
#include <gtest/gtest.h>

#include "remote_input_fixture.h"
#include "stream/gesture_rules.h"

namespace velquora {
namespace {

using testing::RemoteInputTest;
namespace vs = stream;

std::string ratio(double v) { return vs::path_ratio(v); }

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
  drag.insert(drag.end(), {"mousedown", "1", "sleep", "0.05", "mousemove", "2", "1075", "sleep", "0.05",
                           "mouseup", "1"});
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

// The handlers fed directly, so that the pixel distances are exact.
TEST_F(PointerGestures, FifteenPixelsOfMotionCancelTheLongPressFourteenDoNot) {
  const std::string label = *viewer->label_video;
  const auto event_at = [&](int x, int y) {
    tk::Event e;
    e.widget = label;
    std::tie(e.x_root, e.y_root) = screen_of(x, y);
    e.x = x;
    e.y = y;
    return e;
  };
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

// The handlers fed directly and the event loop run by the test: the release
// comes 550 ms after the press has armed its timer, and whatever timer is due
// by then has run first, however slow the machine.
TEST_F(PointerGestures, HoldOfFiveHundredFiftyMillisecondsIsALongPress) {
  const std::string label = *viewer->label_video;
  const auto event_at = [&](int x, int y) {
    tk::Event e;
    e.widget = label;
    std::tie(e.x_root, e.y_root) = screen_of(x, y);
    e.x = x;
    e.y = y;
    return e;
  };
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
