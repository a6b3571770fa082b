/*
 * Builds on ViewerTest. SetUp adds a simulated phone and a token book, then traces every write of
 * the viewer's status variable into the shared history and history_times lists. TearDown stops the
 * workers, optionally closes the phone first, and waits up to worker_end_limit for them. Only
 * after that does it drop the phone and run the base teardown. The status queries read those two
 * lists by index.
 */
#include "phone_viewer_fixture.h"

#include <algorithm>

namespace velquora::testing {

void PhoneViewerTest::SetUp() {
  ViewerTest::SetUp();
  if (HasFatalFailure()) return;
  phone = std::make_unique<sim::SimPhone>(phone_address());
  book = std::make_shared<sim::TokenBook>();
  tk::App* a = app.get();
  const std::string var = viewer->status_var.name();
  // The trace captures the app pointer, the variable name and shared_ptr copies of both lists
  // rather than this, so every write appends a text and its time together.
  viewer->status_var.trace_write([a, var, h = history, t = history_times] {
    h->push_back(a->get_var(var).str());
    t->push_back(std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(wait_for([&] { return viewer->label_size_for_reader.load() != 0; }));
  ASSERT_TRUE(wait_for_status("Keyboard/mouse focus moved to the mirror window."));
}

void PhoneViewerTest::TearDown() {
  if (viewer) viewer->stop_workers();
  if (close_phone_first) phone.reset();
  if (viewer) {
    EXPECT_TRUE(viewer->workers.wait_idle(worker_end_limit)) << "a worker thread did not end";
  }
  phone.reset();
  ViewerTest::TearDown();
}

void PhoneViewerTest::trust_phone() {
  viewer->trusted_tls_fingerprints.insert(phone->certificate().fingerprint);
}

void PhoneViewerTest::enter(const std::string& ip, const std::string& pin) {
  viewer->device_ip_var.set(ip);
  viewer->session_pin_var.set(pin);
}

bool PhoneViewerTest::start_trusted(const std::string& pin) {
  trust_phone();
  enter(phone->address(), pin);
  viewer->start();
  return viewer->running;
}

std::string PhoneViewerTest::cget(const std::string& widget, const std::string& option) {
  return app->call_str({widget, "cget", option});
}

std::vector<std::string> PhoneViewerTest::statuses_from(std::size_t index) const {
  // The index is clamped to the size, so an index past the end gives an empty list rather than a
  // bad iterator: index 9 with 4 statuses gives none.
  return {history->begin() + static_cast<std::ptrdiff_t>(std::min(index, history->size())), history->end()};
}

bool PhoneViewerTest::ever_shown(const std::string& text, std::size_t from) const {
  const auto tail = statuses_from(from);
  return std::find(tail.begin(), tail.end(), text) != tail.end();
}

std::optional<std::chrono::steady_clock::time_point> PhoneViewerTest::shown_time(const std::string& text,
                                                                                 std::size_t from) const {
  // Bounded by both lists, so a difference in their lengths cannot read past either one.
  for (std::size_t i = from; i < history->size() && i < history_times->size(); ++i)
    if ((*history)[i] == text) return (*history_times)[i];
  return std::nullopt;
}

}  // namespace velquora::testing
