// The access request against an emulator's forwarded port on 127.0.0.1 that
// does not speak TLS. This phone binds the fixed address.
#include <gtest/gtest.h>

#include <string>

#include "remote_control_fixture.h"

namespace velquora {
namespace {

class EmulatorRemoteControl : public testing::RemoteControlTest {
 protected:
  std::string phone_address() override { return "127.0.0.1"; }
};

TEST_F(EmulatorRemoteControl, PlainTextPortOnLoopbackOneGivesTheEmulatorHint) {
  phone->set_mode(sim::control_port, sim::PortMode::plain_tcp);
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(phone->address(), "127.0.0.1");
  request_and_wait();
  EXPECT_EQ(status(),
            "Emulator control connection error: localhost port 8081 is not forwarding to Velquora HTTPS port 8081. "
            "Recreate ADB forwards 8080\u21928080 and 8081\u21928081, then retry.");
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_EQ(cget(viewer->btn_request_control, "-state"), "normal");
}

}  // namespace
}  // namespace velquora
