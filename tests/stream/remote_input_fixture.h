// A live stream from the simulated phone with remote control granted, and
// real X input through xdotool (XTest), for the pointer, key and keyboard
// queue tests.
#pragma once

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tk.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "input_endpoints.h"
#include "phone_viewer_fixture.h"
#include "stream/frame_fit.h"
#include "stream/stream_reader.h"
#include "stream_endpoint.h"
#include "test_frames.h"

namespace velquora {

inline void PrintTo(const DisplayBox& b, std::ostream* os) {
  *os << "(" << b.offset_x << ", " << b.offset_y << ", " << b.img_w << ", " << b.img_h << ")";
}

}  // namespace velquora

namespace velquora::testing {

using namespace std::chrono_literals;

class RemoteInputTest : public PhoneViewerTest {
 protected:
  // A token with characters that must be percent-encoded in the query.
  static constexpr const char* kToken = "T0k+en/1=";
  static constexpr const char* kPin = "135790";

  // Each test starts with the picture shown and remote control granted.
  void SetUp() override {
    PhoneViewerTest::SetUp();
    if (HasFatalFailure()) return;
    input = sim::install_input_endpoints(*phone, book);
    start_streaming();
    if (HasFatalFailure()) return;
    grant();
  }

  // Starts a trusted stream and waits until its picture is shown.
  void start_streaming() {
    static const sim::Frames frames =
        sim::share_frames(test_frames::make_jpeg_frames(test_frames::Resolution{360, 800}, 4));
    stream_stats = sim::install_stream_endpoint(
        *phone, {.pin = kPin, .frames = frames, .fps = 30, .stall_after_frames = stall_after_frames});
    ASSERT_TRUE(start_trusted(kPin));
    ASSERT_TRUE(wait_for([&] { return viewer->last_display_box.img_w > 0; }, 10000)) << "no picture";
  }

  void grant(const std::string& token = kToken) {
    book->issue(token);
    viewer->set_control_token(token);
  }

  // Runs xdotool with these arguments (no shell) while the event loop
  // keeps running, then lets the viewer handle what the X server sent.
  // watch, when given, runs between the events handled meanwhile, the last
  // ones included: a slow viewer may meet every key only after xdotool ended.
  bool xdo(const std::vector<std::string>& args, const std::function<void()>& watch = {}) {
    std::vector<std::string> words{"xdotool"};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = start_program(std::move(words));
    if (pid < 0) return false;
    int status = 0;
    const bool ended = wait_for(
        [&] {
          if (watch) watch();
          return waitpid(pid, &status, WNOHANG) == pid;
        },
        20000);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    if (watch) {
      // What "update" does, one event at a time.
      Display* display = Tk_Display(Tk_MainWindow(app->interp()));
      for (;;) {
        if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
          XSync(display, False);
          if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) break;
        }
        watch();
      }
    } else {
      app->call({"update"});
    }
    return exited_cleanly(status);
  }

  // Screen position of a point of the video label.
  std::pair<int, int> screen_of(int x, int y) {
    const std::string label = *viewer->label_video;
    return {app->call_int({"winfo", "rootx", label}) + x, app->call_int({"winfo", "rooty", label}) + y};
  }
  std::vector<std::string> move_to(int label_x, int label_y) {
    const auto [sx, sy] = screen_of(label_x, label_y);
    return {"mousemove", std::to_string(sx), std::to_string(sy)};
  }

  // Runs the event loop until the phone has answered n input commands.
  bool wait_commands(std::size_t n, int timeout_ms = 3000) {
    return wait_for([&] { return input->wait_for_commands(n, 0); }, timeout_ms);
  }

  // Commands the phone received after waiting quiet_ms more.
  std::vector<sim::InputCommand> settled_commands(int quiet_ms = 300) {
    pump(quiet_ms);
    return input->commands();
  }

  // Index of the first status equal to text from index from on, or -1.
  long shown_at(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < history->size(); ++i)
      if ((*history)[i] == text) return static_cast<long>(i);
    return -1;
  }
  bool any_status_starts_with(const std::string& prefix) const {
    return std::any_of(history->begin(), history->end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  bool any_status_contains(const std::string& part) const {
    return std::any_of(history->begin(), history->end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

  std::shared_ptr<sim::InputEndpoints> input;
  std::shared_ptr<sim::StreamStats> stream_stats;
  // Set before SetUp: the phone sends this many frames, then falls silent.
  std::optional<std::size_t> stall_after_frames;
};

}  // namespace velquora::testing
