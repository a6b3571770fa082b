// The real viewer under Tk with a live screen stream from a simulated phone
// whose port 8081 runs the remote-control endpoints, all over real TLS.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control_endpoints.h"
#include "phone_viewer_fixture.h"
#include "stream_endpoint.h"
#include "test_frames.h"

namespace velquora::testing {

class RemoteControlTest : public PhoneViewerTest {
 protected:
  using Clock = std::chrono::steady_clock;

  static inline const std::string kPin = "246810";

  void SetUp() override {
    // Everything the viewer writes lands under this home (and APPDATA).
    home = std::make_unique<TempDir>();
    home_env = std::make_unique<ScopedEnv>("HOME", home->path().c_str());
    close_phone_first = true;
    PhoneViewerTest::SetUp();
    if (HasFatalFailure()) return;
    control = sim::install_control_endpoints(*phone, book);
    static const sim::Frames frames =
        sim::share_frames(test_frames::make_jpeg_frames(test_frames::Resolution{180, 400}, 10));
    sim::install_stream_endpoint(*phone, {.pin = kPin, .frames = frames, .fps = 5});
  }

  void TearDown() override {
    PhoneViewerTest::TearDown();
    home_env.reset();
    home.reset();
  }

  // A trusted, running screen stream.
  void start_stream() {
    ASSERT_TRUE(start_trusted(kPin));
    ASSERT_TRUE(wait_for_status("Connected", 10000));
  }

  // Requests access and waits until the request worker is done.
  void request_and_wait(int timeout_ms = 10000) {
    viewer->request_remote_control();
    ASSERT_TRUE(wait_for([&] { return !viewer->control_request_running; }, timeout_ms));
    pump(50);  // the worker's last posts
  }

  // A stream with remote control granted by the phone.
  void start_approved() {
    start_stream();
    if (HasFatalFailure()) return;
    request_and_wait();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(viewer->get_control_token().empty()) << status();
    ASSERT_TRUE(viewer->control_monitor_thread);
  }

  // The Request button as "state|text".
  std::string request_button() {
    return cget(viewer->btn_request_control, "-state") + "|" + cget(viewer->btn_request_control, "-text");
  }

  std::size_t polls() const { return phone->requests(sim::control_port, "/control/state").size(); }

  std::size_t times_shown(const std::string& text, std::size_t from = 0) const {
    const auto tail = statuses_from(from);
    return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), text));
  }

  static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

  std::unique_ptr<TempDir> home;
  std::unique_ptr<ScopedEnv> home_env;
  std::shared_ptr<sim::ControlEndpoints> control;
};

}  // namespace velquora::testing
