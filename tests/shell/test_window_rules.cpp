#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/window_rules.h"

using velquora::FullscreenStandIn;
using velquora::ui_font_family;

// The preferred family wins whenever it is installed. Without it, Carlito is taken if present.
// With neither, or with an empty list, the preferred name is still returned and the toolkit's own
// font substitution decides what is drawn.
TEST(WindowRules, SegoeUiWhereInstalledElseTheMeasuredStandIn) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"DejaVu Sans", "Carlito", "Segoe UI"}, "Segoe UI"},
      {{"DejaVu Sans", "Carlito"}, "Carlito"},
      {{"DejaVu Sans", "Cantarell"}, "Segoe UI"},  // left to the toolkit's substitution
      {{}, "Segoe UI"},
  };
  for (const auto& [installed, family] : cases) EXPECT_EQ(ui_font_family(installed), family);
}

// Each case is a run of steps on one stand-in: a request, a reading of the
// window's attribute with what must be believed, or a reset.
TEST(WindowRules, FullscreenStandInBridgesOnlyUntilTheWindowAnswers) {
  enum Op { ask, read, reset };
  struct Step {
    Op op;
    int at_ms;
    bool value;             // asked for, or the attribute as read
    bool believed = false;  // for read
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The grace period is read in milliseconds, so the boundary cases below move with the constant.
  const int grace = static_cast<int>(FullscreenStandIn::kGrace.count());
  // Within the grace period the request is believed over the attribute. At grace - 1 the
  // unanswered request still reads true; at exactly grace it reads false. Once the attribute
  // matches the request, later reads simply follow the attribute, so a change made from outside is
  // believed at once. A refused "off" stays believed until grace + 1.
  const Case cases[] = {
      {"nothing asked: the attribute decides", {{read, 0, false, false}, {read, 10, true, true}}},
      {"asked, not answered yet", {{ask, 0, true}, {read, 1, false, true}, {read, grace - 1, false, true}}},
      {"asked, nobody answers", {{ask, 0, true}, {read, grace, false, false}, {read, grace + 5, false, false}}},
      {"confirmed, then left from outside", {{ask, 0, true}, {read, 40, true, true}, {read, 60, false, false}}},
      {"off asked, then set on from outside", {{ask, 0, false}, {read, 30, false, false}, {read, 80, true, true}}},
      {"off asked, refused", {{ask, 0, false}, {read, 30, true, false}, {read, grace + 1, true, true}}},
      {"a new request starts its own grace",
       {{ask, 0, true}, {read, 20, true, true}, {ask, grace, false}, {read, grace + 10, true, false}}},
      {"reset drops the stand-in", {{ask, 0, true}, {reset, 1, false}, {read, 2, false, false}}},
  };
  for (const Case& c : cases) {
    FullscreenStandIn s;
    // All step times are offsets from this single base, so every case is deterministic.
    const auto t0 = FullscreenStandIn::Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      const auto now = t0 + std::chrono::milliseconds(st.at_ms);
      if (st.op == ask) s.requested(st.value, now);
      if (st.op == reset) s.clear();
      if (st.op == read) {
        EXPECT_EQ(s.resolve(st.value, now), st.believed) << c.what << ", step " << i;
      }
    }
  }
}
