// The real viewer under Tk with a simulated phone of the test's own, over
// real TLS on loopback, and every status text the viewer showed recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim_phone.h"
#include "token_book.h"
#include "viewer_fixture.h"

namespace velquora::testing {

class PhoneViewerTest : public ViewerTest {
 protected:
  // Waits, before the test, until frames would be shown (the label has a
  // size) and the start-up reports are done, so that the statuses recorded
  // are the test's own.
  void SetUp() override;
  // Stops the viewer's workers and fails the test when one does not end.
  void TearDown() override;

  // The phone's address; empty picks a fresh loopback address.
  virtual std::string phone_address() { return ""; }

  void trust_phone();
  // Fills in the Device IP and Session PIN entries.
  void enter(const std::string& ip, const std::string& pin);
  // Trusts the phone, enters its address and pin and presses Start; whether
  // the stream runs then.
  bool start_trusted(const std::string& pin);

  std::string cget(const std::string& widget, const std::string& option);

  // Statuses shown since the index-th one.
  std::vector<std::string> statuses_from(std::size_t index) const;
  bool ever_shown(const std::string& text, std::size_t from = 0) const;
  // When the label first showed text as the index-th status or later, as
  // the main thread wrote it; none if it never did.
  std::optional<std::chrono::steady_clock::time_point> shown_time(const std::string& text, std::size_t from = 0) const;

  std::unique_ptr<sim::SimPhone> phone;
  // The tokens the phone issued (for the endpoints that check them).
  std::shared_ptr<sim::TokenBook> book;
  std::shared_ptr<std::vector<std::string>> history = std::make_shared<std::vector<std::string>>();
  // When each status of history was written, one entry per status.
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> history_times =
      std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  // How long the workers may take to end after the test.
  std::chrono::seconds worker_end_limit{10};
  // Closes the phone before waiting for the workers, so that a request it
  // holds ends at once.
  bool close_phone_first = false;
};

}  // namespace velquora::testing
