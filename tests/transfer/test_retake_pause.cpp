// The pause before a transfer that failed is taken again, on a clock the
// test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "transfer/retake_pause.h"

namespace velquora::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = RetakePause::Clock;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(RetakePause, DoublesAfterEachFailureUpToAMinute) {
  const std::vector<Clock::duration> expected = {1500ms, 3s, 6s, 12s, 24s, 48s, 60s, 60s, 60s, 60s};
  RetakePause pause;
  EXPECT_TRUE(pause.may_take("42", "t", t0)) << "nothing failed yet";
  Clock::time_point now = t0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(RetakePause::pause_after(static_cast<int>(i + 1)), expected[i]);
    pause.failed("42", "t", now);
    // Offered on every check meanwhile, it is not taken until the pause ran out.
    EXPECT_FALSE(pause.may_take("42", "t", now));
    EXPECT_FALSE(pause.may_take("42", "t", now + expected[i] - 1ms));
    EXPECT_TRUE(pause.may_take("42", "t", now + expected[i]));
    // Taken then, it fails again a moment later.
    now += expected[i] + 700ms;
  }
  EXPECT_EQ(RetakePause::pause_after(1000000), 60s);
}

// After three failures of transfer 42 (a pause of 6 s), what happens before
// its next offer 1 ms later decides whether it is taken.
TEST(RetakePause, WhatEndsThePause) {
  struct Case {
    std::string label;
    std::function<void(RetakePause&, Clock::time_point)> meanwhile;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"nothing", [](RetakePause&, Clock::time_point) {}, false},
      {"checked again", [](RetakePause& p, Clock::time_point now) { p.may_take("42", "t", now); }, false},
      {"a completion, Stop or Start", [](RetakePause& p, Clock::time_point) { p.reset(); }, true},
      {"another id offered", [](RetakePause& p, Clock::time_point now) { p.may_take("43", "t", now); }, true},
      {"another token offered", [](RetakePause& p, Clock::time_point now) { p.may_take("42", "u", now); }, true},
      {"another transfer failed", [](RetakePause& p, Clock::time_point now) { p.failed("43", "t", now); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RetakePause pause;
    Clock::time_point now = t0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pause.may_take("42", "t", now));
      pause.failed("42", "t", now);
      now += RetakePause::pause_after(i + 1);
    }
    now -= 6s;
    c.meanwhile(pause, now);
    EXPECT_EQ(pause.may_take("42", "t", now + 1ms), c.taken);
    if (!c.taken) continue;
    // Its next failure counts from the start again.
    pause.failed("42", "t", now + 1ms);
    EXPECT_FALSE(pause.may_take("42", "t", now + 1ms + 1499ms));
    EXPECT_TRUE(pause.may_take("42", "t", now + 1ms + 1500ms));
  }
}

}  // namespace
}  // namespace velquora::transfer
