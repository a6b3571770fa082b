// A live stream from the simulated phone with remote control granted, and
// real X input through xdotool (XTest), for the pointer, key and keyboard
// queue tests.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "input_endpoints.h"
#include "sim_phone.h"
#include "stream/frame_fit.h"
#include "stream/stream_reader.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "token_book.h"
#include "viewer_fixture.h"

extern char** environ;

namespace velquora::testing {

using namespace std::chrono_literals;

class RemoteInputTest : public ViewerTest {
 protected:
  // A token with characters that must be percent-encoded in the query.
  static constexpr const char* kToken = "T0k+en/1=";
  static constexpr const char* kPin = "135790";

  void SetUp() override {
    ViewerTest::SetUp();
    if (HasFatalFailure()) return;
    phone = std::make_unique<sim::SimPhone>();
    book = std::make_shared<sim::TokenBook>();
    input = sim::install_input_endpoints(*phone, book);
    tk::App* a = app.get();
    const std::string var = viewer->status_var.name();
    viewer->status_var.trace_write([a, var, h = history] { h->push_back(a->get_var(var).str()); });
    ASSERT_TRUE(wait_for([&] { return viewer->label_size_for_reader.load() != 0; }));
    ASSERT_TRUE(wait_for_status("Keyboard/mouse focus moved to the mirror window."));
  }

  void TearDown() override {
    if (viewer) {
      viewer->stop_workers();
      EXPECT_TRUE(viewer->workers.wait_idle(10s)) << "a worker thread did not end";
    }
    phone.reset();
    ViewerTest::TearDown();
  }

  // Starts a trusted stream and waits until its picture is shown.
  void start_streaming() {
    static const sim::Frames frames =
        sim::share_frames(test_frames::make_jpeg_frames(test_frames::Resolution{360, 800}, 4));
    sim::install_stream_endpoint(*phone, {.pin = kPin, .frames = frames, .fps = 30});
    viewer->trusted_tls_fingerprints.insert(phone->certificate().fingerprint);
    viewer->device_ip_var.set(phone->address());
    viewer->session_pin_var.set(kPin);
    viewer->start();
    ASSERT_TRUE(viewer->running);
    ASSERT_TRUE(wait_for([&] { return viewer->last_display_box.img_w > 0; }, 10000)) << "no picture";
  }

  void grant(const std::string& token = kToken) {
    book->issue(token);
    viewer->set_control_token(token);
  }

  // Runs xdotool with these arguments (no shell) while the event loop
  // keeps running, then lets the viewer handle what the X server sent.
  bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> words{"xdotool"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    app->call({"update"});
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

  bool ever_shown(const std::string& text) const {
    return std::find(history->begin(), history->end(), text) != history->end();
  }
  // Index of the first status equal to text from index from on, or -1.
  long shown_at(const std::string& text, std::size_t from = 0) const {
    for (std::size_t i = from; i < history->size(); ++i)
      if ((*history)[i] == text) return static_cast<long>(i);
    return -1;
  }
  bool any_status_starts_with(const std::string& prefix) const {
    return std::any_of(history->begin(), history->end(),
                       [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
  bool any_status_contains(const std::string& part) const {
    return std::any_of(history->begin(), history->end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

  std::unique_ptr<sim::SimPhone> phone;
  std::shared_ptr<sim::TokenBook> book;
  std::shared_ptr<sim::InputEndpoints> input;
  std::shared_ptr<std::vector<std::string>> history = std::make_shared<std::vector<std::string>>();
};

}  // namespace velquora::testing
