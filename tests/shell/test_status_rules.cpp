#include <gtest/gtest.h>

#include "shell/status_rules.h"

using velquora::controller_target_height;
using velquora::ControllerHeightInputs;
using velquora::status_display_text;

TEST(StatusRules, DropsOneExactLeadingPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"Status: Connected", "Connected"},
      {"Status: Status: twice", "Status: twice"},
      {"status: lower case", "status: lower case"},
      {" Status: leading blank", " Status: leading blank"},
      {"Status:no blank", "Status:no blank"},
      {"Status: ", ""},
      {"Status:", "Status:"},
      {"Remote Control: Status: inside", "Remote Control: Status: inside"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(status_display_text(in), out) << in;
}

TEST(StatusRules, ControllerHeightFollowsExtraLinesWithinTheScreen) {
  struct Case {
    int screen_h, required, base, expected;
  };
  const Case cases[] = {
      {1080, 30, 30, 575},    // one line: launch height
      {1080, 62, 30, 607},    // two more lines of 16 px
      {1080, 900, 30, 1000},  // stops 40 px above the bottom edge (1080 - 40 - 40)
      {655, 200, 30, 575},    // a small screen never grows the window
      {600, 200, 30, 575},    // never below the launch height
      {1080, 20, 30, 575},    // shorter than one line: no shrink below launch
      {1080, 0, 30, 575},     // required counts as at least 1
      {1080, 80, 0, 575},     // no baseline measured: required is its own baseline
  };
  for (const Case& c : cases) {
    ControllerHeightInputs in{575, 40, c.screen_h, c.required, c.base};
    EXPECT_EQ(controller_target_height(in), c.expected)
        << "screen " << c.screen_h << " required " << c.required << " base " << c.base;
  }
}

TEST(StatusRules, LongTextIsCutBetweenCharactersWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::size_t limit = velquora::kStatusTextLimit;
  const auto repeat = [](const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string two_bytes = "\xC3\xA9";           // é
  const std::string three_bytes = "\xE2\x82\xAC";     // €
  const std::string four_bytes = "\xF0\x9F\x93\xB1";  // a phone
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {repeat("a", limit), repeat("a", limit)},
      {repeat("a", limit + 1), repeat("a", limit - 1) + ellipsis},
      {repeat("a", 1 << 20), repeat("a", limit - 1) + ellipsis},
      // Many bytes, few characters: nothing to cut.
      {repeat(four_bytes, limit), repeat(four_bytes, limit)},
      {repeat(two_bytes, limit + 1), repeat(two_bytes, limit - 1) + ellipsis},
      {"a" + repeat(three_bytes, limit), "a" + repeat(three_bytes, limit - 2) + ellipsis},
      {repeat(four_bytes, limit * 2), repeat(four_bytes, limit - 1) + ellipsis},
      // The prefix goes first; the limit counts what is shown.
      {"Status: " + repeat("b", limit), repeat("b", limit)},
      {"Status: " + repeat("b", limit + 1), repeat("b", limit - 1) + ellipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_display_text(c.in), c.out) << c.in.size() << " bytes";
  }
}
