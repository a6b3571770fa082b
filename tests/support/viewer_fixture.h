// GoogleTest fixtures that run the real Tk under the X display in $DISPLAY.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/remote_mirror_viewer.h"
#include "toolkit/tk.h"

namespace velquora::testing {

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A toolkit application per test.
class TkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the event loop for about ms milliseconds.
  void pump(int ms);
  // Runs the event loop until pred() holds or timeout_ms passes (stretched
  // under sanitizers: sanitizer_time_scale).
  bool wait_for(const std::function<bool()>& pred, int timeout_ms = 5000);
  // Invokes a button of the Tk message box that appears within timeout_ms
  // (the dialog of tk_messageBox on X11). Returns the box's message text.
  // Schedule it before the code that opens the box.
  void answer_message_box_later(const std::string& button, int delay_ms = 150);
  // Title and message of the last message box that answer_message_box_later
  // answered.
  std::string answered_title() const { return *answered_title_; }
  std::string answered_message() const { return *answered_message_; }
  int boxes_answered() const { return *boxes_answered_; }

  std::unique_ptr<tk::App> app;

 private:
  std::shared_ptr<std::string> answered_title_ = std::make_shared<std::string>();
  std::shared_ptr<std::string> answered_message_ = std::make_shared<std::string>();
  std::shared_ptr<int> boxes_answered_ = std::make_shared<int>(0);
};

// The whole viewer, built on the test's toolkit application, with its trust
// file under a temporary APPDATA.
class ViewerTest : public TkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string status() { return viewer->status_var.get(); }
  // Waits until the status label shows text.
  bool wait_for_status(const std::string& text, int timeout_ms = 5000);
  std::string geometry(const std::string& window) { return app->call_str({"wm", "geometry", window}); }
  // The window manager places a window in its own time, later still on a
  // busy machine: true once the window has that geometry.
  bool wait_for_geometry(const std::string& window, const std::string& expected, int timeout_ms = 3000) {
    return wait_for([&] { return geometry(window) == expected; }, timeout_ms);
  }

  std::unique_ptr<TempDir> appdata;
  std::unique_ptr<ScopedEnv> appdata_env;
  std::unique_ptr<RemoteMirrorViewer> viewer;
};

}  // namespace velquora::testing
