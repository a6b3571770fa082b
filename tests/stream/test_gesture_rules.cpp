// The gesture decisions and their texts, by tables.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "stream/gesture_rules.h"

namespace velquora::stream {
namespace {

// A move counts as a drag once either axis alone reaches 15 pixels, in either direction. The table
// walks each axis up to 14 and then 15, with both signs.
TEST(GestureRules, DragThresholdIsFifteenPixelsPerAxis) {
  struct Case {
    int dx, dy;
    bool drag;
  };
  const Case cases[] = {
      {0, 0, false},
      {14, 0, false},
      {15, 0, true},
      {-14, 0, false},
      {-15, 0, true},
      {0, 14, false},
      {0, 15, true},
      {0, -15, true},
      {14, 14, false},
      {14, -14, false},
      // Per axis, not Euclidean: 14 and 14 are about 19.8 pixels away.
      {-14, 14, false},
      {100, 0, true},
  };
  // The streamed offsets name the failing row, since one test covers the whole table.
  for (const Case& c : cases) EXPECT_EQ(reaches_drag_threshold(c.dx, c.dy), c.drag) << c.dx << "," << c.dy;
}

// A release is a tap only while |dx| < 25, |dy| < 25 and elapsed < 0.6 s all hold. Reaching any
// one limit makes it a swipe, as the exact-25 and exact-0.6 rows show.
TEST(GestureRules, ReleaseIsATapOnlyBelowAllThreeLimits) {
  using enum ReleaseGesture;
  struct Case {
    int dx, dy;
    double elapsed;
    ReleaseGesture expected;
  };
  // {20, 0, 0.7} fails only the time limit and {200, -300, 0.05} fails only the distance limits,
  // so each limit decides alone.
  const Case cases[] = {
      {0, 0, 0.2, tap},         {24, 24, 0.599, tap},  // 24 on both axes within 0.6 s
      {-24, -24, 0.1, tap},     {25, 0, 0.1, swipe},   // exactly 25 on one axis
      {0, 25, 0.1, swipe},      {-25, 0, 0.1, swipe}, {0, -25, 0.05, swipe}, {0, 0, 0.6, swipe},  // exactly 0.6 s
      {0, 0, 0.59999, tap},     {20, 0, 0.3, tap},  // a 20-pixel move released at 0.3 s
      {20, 0, 0.7, swipe},                          // ... and at 0.7 s
      {200, -300, 0.05, swipe},                     // a quick long move
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_release(c.dx, c.dy, c.elapsed), c.expected) << c.dx << "," << c.dy << " after " << c.elapsed;
}

// A long press fires only while the button is still down, no drag has started and none has been
// sent yet. The last offset must also be under 15 on both axes, the same per-axis threshold as the
// drag test: 14 fires, 15 does not.
TEST(GestureRules, LongPressNeedsAStillHeldUndraggedGesture) {
  struct Case {
    bool mouse_down, drag_started, sent;
    int last_dx, last_dy;
    bool fires;
  };
  const Case cases[] = {
      {true, false, false, 0, 0, true},    {true, false, false, 14, -14, true}, {true, false, false, 15, 0, false},
      {true, false, false, 0, -15, false}, {false, false, false, 0, 0, false},  {true, true, false, 0, 0, false},
      {true, false, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(long_press_qualifies(c.mouse_down, c.drag_started, c.sent, c.last_dx, c.last_dy), c.fires)
        << c.mouse_down << c.drag_started << c.sent << " " << c.last_dx << "," << c.last_dy;
  }
}

TEST(GestureRules, RatiosRoundToTheNearestAtFiveAndThreeDecimals) {
  struct Case {
    double value;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {0.0, "0.00000", "0.000"},       {1.0, "1.00000", "1.000"},           {0.5, "0.50000", "0.500"},
      {0.123456, "0.12346", "0.123"},  {0.123454, "0.12345", "0.123"},      {0.9999996, "1.00000", "1.000"},
      {0.0004999, "0.00050", "0.000"}, {0.0005001, "0.00050", "0.001"},     {2.0 / 3.0, "0.66667", "0.667"},
      {1.0 / 3.0, "0.33333", "0.333"}, {281.0 / 281.0, "1.00000", "1.000"}, {100.0 / 281.0, "0.35587", "0.356"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_ratio(c.value), c.path) << c.value;
    EXPECT_EQ(message_ratio(c.value), c.message) << c.value;
  }
}

TEST(GestureRules, NumberTextsIgnoreTheLocale) {
  // The toolkit may take LC_NUMERIC from the user's settings; a decimal
  // comma must not leak into command paths or messages.
  struct RestoreNumeric {
    // The name is copied into a std::string because the pointer setlocale returns may be
    // overwritten by the next setlocale call. The destructor puts the saved locale back even when
    // an assertion below ends the test early.
    std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ~RestoreNumeric() { std::setlocale(LC_NUMERIC, before.c_str()); }
  } restore;
  // Without this locale installed the test stops here, rather than passing on a locale that
  // already uses a decimal point.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "no de_DE.UTF-8 locale: run tools/install-deps.sh";
  // This confirms that the C library now really formats with a comma, so the expectations below
  // prove that the texts do not follow LC_NUMERIC.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(path_ratio(0.25), "0.25000");
  EXPECT_EQ(tap_path({0.25, 0.75}), "/smarttap?rx=0.25000&ry=0.75000");
  EXPECT_EQ(tap_message({0.25, 0.75}), "Smart tap sent: rx=0.250, ry=0.750");
}

TEST(GestureRules, CommandPaths) {
  // The duration is appended as a plain integer after the two five-decimal ratios.
  EXPECT_EQ(long_press_path({0.5, 0.25}, 700), "/longpress?rx=0.50000&ry=0.25000&duration=700");
  EXPECT_EQ(tap_path({1.0, 0.0}), "/smarttap?rx=1.00000&ry=0.00000");
  // kSwipeDurationMs shows up as 500 in the path. The start point is written as rx1/ry1 and the
  // end point as rx2/ry2.
  EXPECT_EQ(swipe_path({0.123456, 1.0}, {0.0, 0.5}, kSwipeDurationMs),
            "/swipe?rx1=0.12346&ry1=1.00000&rx2=0.00000&ry2=0.50000&duration=500");
}

TEST(GestureRules, StatusMessages) {
  // Boxes print their four fields in declaration order, and a default DisplayBox prints as all
  // zeros.
  const DisplayBox box{20, 0, 320, 640};
  EXPECT_EQ(display_box_text(box), "(20, 0, 320, 640)");
  EXPECT_EQ(display_box_text(DisplayBox{}), "(0, 0, 0, 0)");
  // Coordinates are printed as given, negative ones included, with no clamping to the box.
  EXPECT_EQ(mouse_down_message(-3, 17, box), "Mouse down: x=-3, y=17, box=(20, 0, 320, 640)");
  EXPECT_EQ(mouse_down_outside_message(5, 9, DisplayBox{}),
            "Mouse down outside the Android screen area. x=5, y=9, box=(0, 0, 0, 0)");
  EXPECT_EQ(long_press_message({0.5, 0.123456}), "Long press sent: rx=0.500, ry=0.123");
  EXPECT_EQ(tap_message({1.0, 0.0005001}), "Smart tap sent: rx=1.000, ry=0.001");
  // Swipe offsets are printed as signed integers, and the duration gets an ms suffix.
  EXPECT_EQ(swipe_message(-120, 60, 500), "Swipe sent: dx=-120, dy=60, duration=500ms");
  EXPECT_EQ(swipe_message(0, -7, 500), "Swipe sent: dx=0, dy=-7, duration=500ms");
}

}  // namespace
}  // namespace velquora::stream
