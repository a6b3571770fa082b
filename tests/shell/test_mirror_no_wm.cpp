// The mirror's fullscreen state on an X display that no window manager
// serves: nobody answers a fullscreen request.
#include <gtest/gtest.h>

#include <memory>

#include "shell/window_rules.h"
#include "viewer_fixture.h"
#include "x11_probe.h"

using velquora::FullscreenStandIn;

class NoWindowManagerTest : public velquora::testing::ViewerTest {
 protected:
  void SetUp() override {
    display_ = std::make_unique<probe::BareDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
    ViewerTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_for_status("Keyboard/mouse focus moved to the mirror window.", 3000));
  }
  void TearDown() override {
    ViewerTest::TearDown();
    display_.reset();
  }
  std::string mirror() { return *viewer->mirror_window; }
  bool fullscreen_attr() { return app->call_int({"wm", "attributes", mirror(), "-fullscreen"}) != 0; }
  void raise_from_mirror() {
    app->call({"event", "generate", *viewer->label_video, "<FocusIn>", "-when", "now"});
    app->update_idletasks();
    pump(100);
  }

 private:
  std::unique_ptr<probe::BareDisplay> display_;
};

TEST_F(NoWindowManagerTest, UnansweredFullscreenIsReadTruthfullyAfterTheGraceTime) {
  const int grace_ms = static_cast<int>(FullscreenStandIn::kGrace.count());
  // While the request may still be answered, the toggle follows what was
  // asked: a second F11 switches back off.
  viewer->toggle_fullscreen();
  EXPECT_TRUE(viewer->mirror_fullscreen);
  viewer->toggle_fullscreen();
  EXPECT_FALSE(viewer->mirror_fullscreen);
  EXPECT_TRUE(wait_for_status("Mirror fullscreen OFF."));

  viewer->toggle_fullscreen();
  EXPECT_TRUE(wait_for_status("Mirror fullscreen ON. Press Esc to exit."));
  pump(grace_ms + 200);
  EXPECT_FALSE(fullscreen_attr()) << "no window manager, so nothing changed";
  // A moved mirror shows whether the raise lays the pair out, which it does
  // only for a mirror that is not fullscreen.
  app->call({"wm", "geometry", mirror(), "400x400+700+300"});
  pump(100);
  raise_from_mirror();
  EXPECT_FALSE(viewer->mirror_fullscreen);
  EXPECT_EQ(app->call_str({"wm", "geometry", mirror()}), "520x900+440+40");

  viewer->toggle_fullscreen();
  EXPECT_TRUE(viewer->mirror_fullscreen) << "F11 asks for fullscreen again";
  EXPECT_TRUE(wait_for_status("Mirror fullscreen ON. Press Esc to exit."));
}
