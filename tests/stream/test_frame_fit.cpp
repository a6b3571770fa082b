/*
 * Table tests for the helpers that place a phone frame in the video label. fit_frame scales a
 * frame to fit the label while keeping its aspect ratio, and centres it. place_in_label gives
 * where Tk draws a photo of a given size inside a label with a given inset. ratio_in_box and
 * ratio_clamped turn a label point into 0 to 1 fractions of the shown picture. A DisplayBox lists
 * offset_x, offset_y, img_w and img_h. The PrintTo overloads let gtest print a failing case as its
 * sizes.
 */
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <ostream>

#include "stream/frame_fit.h"

namespace velquora::stream {
namespace {

struct FitCase {
  int frame_w, frame_h, label_w, label_h;
  // nullopt where nothing can be shown.
  std::optional<DisplayBox> expected;
};

void PrintTo(const FitCase& c, std::ostream* os) {
  *os << c.frame_w << "x" << c.frame_h << " in " << c.label_w << "x" << c.label_h;
}

class FitFrame : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitFrame, GivesTheDisplayBox) {
  const FitCase& c = GetParam();
  EXPECT_EQ(fit_frame(c.frame_w, c.frame_h, c.label_w, c.label_h), c.expected);
}

// For example, 360x800 in 300x500 scales by min(300/360, 500/800) = 0.625, giving 225x500 and x
// offset 75/2 = 37. 200x100 in 700x700 scales by 3.5 to 700x350, so the y offset is 175. 1080x2400
// in 520x900 scales by 0.375 to 405x900, with offset 57. The 22x500 pair shows a 10 px label side
// is refused and 11 px kept. Zero or negative sizes give nullopt.
INSTANTIATE_TEST_SUITE_P(Cases, FitFrame,
                         ::testing::Values(
                             // scale 500/960: 281.25 wide, truncated
                             FitCase{540, 960, 400, 500, DisplayBox{59, 0, 281, 500}},
                             // the remainder of 75 / 2 is dropped
                             FitCase{360, 800, 300, 500, DisplayBox{37, 0, 225, 500}},
                             // smaller than the label: enlarged
                             FitCase{200, 100, 700, 700, DisplayBox{0, 175, 700, 350}},
                             FitCase{1080, 2400, 520, 900, DisplayBox{57, 0, 405, 900}},
                             FitCase{720, 1600, 520, 900, DisplayBox{57, 0, 405, 900}},
                             FitCase{540, 960, 10, 500, std::nullopt}, FitCase{540, 960, 500, 10, std::nullopt},
                             FitCase{540, 960, 0, 0, std::nullopt}, FitCase{540, 960, -50, 500, std::nullopt},
                             // 11 px wide is enough
                             FitCase{22, 500, 11, 500, DisplayBox{0, 125, 11, 250}},
                             FitCase{22, 500, 10, 500, std::nullopt},
                             // a frame so wide that its height scales to nothing
                             FitCase{100000, 1, 20, 20, std::nullopt}, FitCase{0, 960, 400, 500, std::nullopt},
                             FitCase{540, 0, 400, 500, std::nullopt}));

// The result of the first fit case, reused by the ratio tests.
const DisplayBox kBox{59, 0, 281, 500};

struct PlaceCase {
  // inset is the label's border plus its highlight thickness, as in the cases with border 3 and
  // highlight 2.
  int img_w, img_h, label_w, label_h, inset;
  DisplayBox expected;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.img_w << "x" << c.img_h << " in " << c.label_w << "x" << c.label_h << " inset " << c.inset;
}

class PlaceInLabel : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceInLabel, IsWhereTkDrawsThePicture) {
  const PlaceCase& c = GetParam();
  // The image size comes back unchanged and only the offsets vary. For example, 120x80 in 240x200
  // gives (240-120)/2 = 60 on each axis. An image with a zero side gives an all-zero box.
  EXPECT_EQ(place_in_label(c.img_w, c.img_h, c.label_w, c.label_h, c.inset), c.expected);
}

// The offsets are those a Tk 8.6 label (anchor center) drew a 120 x 80 photo
// at under Xvfb, unless noted.
INSTANTIATE_TEST_SUITE_P(Cases, PlaceInLabel,
                         ::testing::Values(PlaceCase{120, 80, 240, 200, 1, DisplayBox{60, 60, 120, 80}},
                                           // one spare pixel: Tk puts it left and above, inside the border
                                           PlaceCase{120, 80, 121, 81, 1, DisplayBox{1, 1, 120, 80}},
                                           PlaceCase{120, 80, 122, 82, 1, DisplayBox{1, 1, 120, 80}},
                                           PlaceCase{120, 80, 123, 83, 1, DisplayBox{1, 1, 120, 80}},
                                           PlaceCase{120, 80, 120, 80, 1, DisplayBox{0, 0, 120, 80}},
                                           // larger than the label: drawn from its top-left corner, cut off
                                           PlaceCase{120, 80, 119, 79, 1, DisplayBox{0, 0, 120, 80}},
                                           PlaceCase{120, 80, 100, 60, 1, DisplayBox{0, 0, 120, 80}},
                                           PlaceCase{120, 80, 240, 60, 1, DisplayBox{60, 0, 120, 80}},
                                           // border 3 and highlight 2
                                           PlaceCase{120, 80, 125, 85, 5, DisplayBox{3, 3, 120, 80}},
                                           PlaceCase{120, 80, 129, 89, 5, DisplayBox{5, 5, 120, 80}},
                                           PlaceCase{120, 80, 131, 91, 5, DisplayBox{5, 5, 120, 80}},
                                           PlaceCase{120, 80, 240, 200, 5, DisplayBox{60, 60, 120, 80}},
                                           // the mirror's picture after fullscreen, and in the window's smallest size
                                           PlaceCase{405, 900, 1920, 1080, 1, DisplayBox{757, 90, 405, 900}},
                                           PlaceCase{405, 900, 360, 360, 1, DisplayBox{0, 0, 405, 900}},
                                           // nothing shown stays nothing
                                           PlaceCase{0, 0, 520, 900, 1, DisplayBox{}},
                                           PlaceCase{0, 900, 520, 900, 1, DisplayBox{}}));

TEST(RatioInBox, EdgesCountAsInside) {
  // 59 is the box's left edge and 340 = 59 + 281 its right edge, so both ends map exactly to 0 and
  // 1.
  EXPECT_EQ(ratio_in_box(kBox, 59, 250), (ScreenRatio{0.0, 0.5}));
  EXPECT_EQ(ratio_in_box(kBox, 340, 0), (ScreenRatio{1.0, 0.0}));
  EXPECT_EQ(ratio_in_box(kBox, 340, 500), (ScreenRatio{1.0, 1.0}));
  // (100 - 59) / 281 across, and 125 / 500 = 0.25 down.
  const auto mid = ratio_in_box(kBox, 100, 125);
  ASSERT_TRUE(mid);
  EXPECT_DOUBLE_EQ(mid->rx, 41.0 / 281.0);
  EXPECT_DOUBLE_EQ(mid->ry, 0.25);
}

TEST(RatioInBox, OutsideGivesNone) {
  // Each point lies one pixel past an edge, or far outside.
  for (auto [x, y] : {std::pair{58, 250}, {341, 250}, {100, -1}, {100, 501}, {-5000, -5000}})
    EXPECT_EQ(ratio_in_box(kBox, x, y), std::nullopt) << x << "," << y;
}

TEST(RatioClamped, MapsToTheNearestEdge) {
  EXPECT_EQ(ratio_clamped(kBox, 58, 250), (ScreenRatio{0.0, 0.5}));
  EXPECT_EQ(ratio_clamped(kBox, 341, 250), (ScreenRatio{1.0, 0.5}));
  // a release far from the window, left of and above the label
  EXPECT_EQ(ratio_clamped(kBox, -3000, -20), (ScreenRatio{0.0, 0.0}));
  EXPECT_EQ(ratio_clamped(kBox, 9000, 9000), (ScreenRatio{1.0, 1.0}));
  // Extreme coordinates still clamp to the edges without overflow.
  EXPECT_EQ(ratio_clamped(kBox, INT_MIN, INT_MAX), (ScreenRatio{0.0, 1.0}));
  // Points inside the box give the same result from both functions.
  EXPECT_EQ(ratio_clamped(kBox, 200, 100), ratio_in_box(kBox, 200, 100));
}

// A box with zero width or height gives nullopt from both functions, even at its own offset (10,
// 10).
TEST(Ratio, EmptyBoxGivesNoneEverywhere) {
  const DisplayBox empty{};
  const DisplayBox flat{10, 10, 0, 50};
  for (const auto& box : {empty, flat}) {
    for (auto [x, y] : {std::pair{0, 0}, {10, 10}, {-1, -1}, {100, 100}}) {
      EXPECT_EQ(ratio_in_box(box, x, y), std::nullopt);
      EXPECT_EQ(ratio_clamped(box, x, y), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace velquora::stream
