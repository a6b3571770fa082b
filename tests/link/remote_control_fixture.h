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
#include "sim_phone.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "token_book.h"
#include "viewer_fixture.h"

namespace velquora::testing {

class RemoteControlTest : public ViewerTest {
 protected:
  using Clock = std::chrono::steady_clock;

  static inline const std::string kPin = "246810";

  // The phone's address; empty picks a fresh loopback address.
  virtual std::string phone_address() { return ""; }

  void SetUp() override {
    // Everything the viewer writes lands under this home (and APPDATA).
    home = std::make_unique<TempDir>();
    home_env = std::make_unique<ScopedEnv>("HOME", home->path().c_str());
    ViewerTest::SetUp();
    if (HasFatalFailure()) return;
    phone = std::make_unique<sim::SimPhone>(phone_address());
    book = std::make_shared<sim::TokenBook>();
    control = sim::install_control_endpoints(*phone, book);
    static const sim::Frames frames =
        sim::share_frames(test_frames::make_jpeg_frames(test_frames::Resolution{180, 400}, 10));
    sim::install_stream_endpoint(*phone, {.pin = kPin, .frames = frames, .fps = 5});

    tk::App* a = app.get();
    const std::string var = viewer->status_var.name();
    viewer->status_var.trace_write([a, var, h = history] { h->push_back(a->get_var(var).str()); });
    ASSERT_TRUE(wait_for([&] { return viewer->label_size_for_reader.load() != 0; }));
    ASSERT_TRUE(wait_for_status("Keyboard/mouse focus moved to the mirror window."));
  }

  void TearDown() override {
    if (viewer) {
      viewer->stop_workers();
    }
    // The phone goes first: a request it holds then ends at once.
    phone.reset();
    if (viewer) {
      EXPECT_TRUE(viewer->workers.wait_idle(std::chrono::seconds(10))) << "a worker thread did not end";
    }
    ViewerTest::TearDown();
    home_env.reset();
    home.reset();
  }

  // A trusted, running screen stream.
  void start_stream() {
    viewer->trusted_tls_fingerprints.insert(phone->certificate().fingerprint);
    viewer->device_ip_var.set(phone->address());
    viewer->session_pin_var.set(kPin);
    viewer->start();
    ASSERT_TRUE(viewer->running);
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

  std::string cget(const std::string& widget, const std::string& option) {
    return app->call_str({widget, "cget", option});
  }
  // The Request button as "state|text".
  std::string request_button() {
    return cget(viewer->btn_request_control, "-state") + "|" + cget(viewer->btn_request_control, "-text");
  }

  std::size_t polls() const { return phone->requests(sim::control_port, "/control/state").size(); }

  std::vector<std::string> statuses_from(std::size_t index) const {
    return {history->begin() + static_cast<std::ptrdiff_t>(std::min(index, history->size())), history->end()};
  }
  std::size_t times_shown(const std::string& text, std::size_t from = 0) const {
    const auto tail = statuses_from(from);
    return static_cast<std::size_t>(std::count(tail.begin(), tail.end(), text));
  }

  static double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

  std::unique_ptr<TempDir> home;
  std::unique_ptr<ScopedEnv> home_env;
  std::unique_ptr<sim::SimPhone> phone;
  std::shared_ptr<sim::TokenBook> book;
  std::shared_ptr<sim::ControlEndpoints> control;
  std::shared_ptr<std::vector<std::string>> history = std::make_shared<std::vector<std::string>>();
};

}  // namespace velquora::testing
