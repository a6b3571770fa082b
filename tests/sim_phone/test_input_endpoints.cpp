// The simulated phone's input commands: token check, scripted faults and
// delay, and what they record.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "input_endpoints.h"
#include "link/http_client.h"
#include "sim_phone.h"
#include "token_book.h"

namespace velquora::sim {
namespace {

// Each test gets a fresh phone with the token "tok" issued and the input endpoints installed.
// Every request goes through one session that trusts only the phone's certificate fingerprint.
class InputEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    book->issue("tok");
    input = install_input_endpoints(phone, book);
  }
  // Returns only the HTTP status, and waits at most five seconds.
  int get(const std::string& target) {
    link::RequestOptions options;
    options.timeout(5.0);
    return session.get(phone.base_url(control_port) + target, options).status;
  }
  SimPhone phone;
  std::shared_ptr<TokenBook> book = std::make_shared<TokenBook>();
  std::shared_ptr<InputEndpoints> input;
  // Members are initialized in declaration order, so phone exists before session reads its
  // certificate.
  link::PinnedSession session{phone.certificate().fingerprint};
};

TEST_F(InputEndpointsTest, TokenThenParametersDecide) {
  struct Case {
    std::string target;
    int status;
  };
  // A missing or unknown token gives 403 even when the parameters are valid. With "tok", a missing
  // or out-of-range parameter gives 400, while ry=1.00000 sits exactly on the edge and passes.
  const Case cases[] = {
      {"/smarttap?rx=0.50000&ry=1.00000&control_token=tok", 200},
      {"/smarttap?rx=0.5&ry=1.00001&control_token=tok", 400},
      {"/smarttap?rx=0.5&control_token=tok", 400},
      {"/smarttap?rx=0.5&ry=0.5", 403},
      {"/smarttap?rx=0.5&ry=0.5&control_token=old", 403},
      {"/swipe?rx1=0&ry1=0&rx2=1&ry2=1&duration=500&control_token=tok", 200},
      {"/swipe?rx1=0&ry1=0&rx2=1&ry2=1&control_token=tok", 400},
      {"/longpress?rx=0.1&ry=0.2&duration=700&control_token=tok", 200},
      {"/type?text=a%20b&control_token=tok", 200},
      {"/type?text=&control_token=tok", 400},
      {"/backspace_text?control_token=tok", 200},
      {"/delete_text?control_token=tok", 200},
      {"/enter_text?mode=newline&control_token=tok", 200},
      {"/enter_text?mode=soft&control_token=tok", 400},
      {"/cursor?direction=up&control_token=tok", 200},
      {"/cursor?direction=sideways&control_token=tok", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target), c.status) << c.target;
  const auto commands = input->commands();
  // Every request is recorded, refused ones included, in arrival order with its sequence number
  // counting from 0.
  ASSERT_EQ(commands.size(), std::size(cases));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i].sequence, i);
    EXPECT_EQ(commands[i].status, cases[i].status);
    EXPECT_EQ(commands[i].connection_id, commands[0].connection_id) << "kept alive";
  }
  // Index 8 is the /type case. The value is percent-decoded, while raw_query keeps the bytes as
  // they were sent.
  EXPECT_EQ(commands[8].value("text"), "a b");
  EXPECT_EQ(commands[8].raw_query, "text=a%20b&control_token=tok");
}

TEST_F(InputEndpointsTest, ScriptedUnavailabilityAndDelay) {
  input->set_script({.reply_delay_sec = 0.2, .accessibility_off = true});
  EXPECT_EQ(get("/type?text=a&control_token=tok"), 503);
  // While accessibility_off turns good requests into 503, a stale token still gets 403.
  EXPECT_EQ(get("/type?text=a&control_token=stale"), 403) << "the token is checked first";
  const auto commands = input->commands();
  ASSERT_EQ(commands.size(), 2u);
  // The 0.2 s reply delay is checked with 10 ms of slack.
  EXPECT_GE(commands[0].replied - commands[0].arrived, std::chrono::milliseconds(190));
  // The requests are sent one after another, so only one is ever in flight.
  EXPECT_EQ(input->peak_in_flight(), 1);
  // After the revoke, and with the script cleared, the token that was valid is refused.
  book->revoke();
  input->set_script({});
  EXPECT_EQ(get("/type?text=a&control_token=tok"), 403) << "a revoked token is refused";
}

}  // namespace
}  // namespace velquora::sim
