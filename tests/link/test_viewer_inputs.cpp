// The viewer's connection-input methods on the real viewer under
// Tk: the write traces rebuild the URLs after every edit, both URL variables
// are written on every call (Control URL first), the PIN entry's filter, and
// the Control Token step with the in-memory token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "viewer_fixture.h"

namespace velquora {
namespace {

using velquora::testing::ViewerTest;

using ViewerInputsTest = ViewerTest;

// Both URLs start empty.
TEST_F(ViewerInputsTest, UrlsEmptyRightAfterStartUp) {
  EXPECT_EQ(viewer->url_var.get(), "");
  EXPECT_EQ(viewer->control_url_var.get(), "");
}

// The control URL depends only on the IP, so every typed prefix produces it. The stream URL stays
// empty until a PIN exists. Clearing the IP empties both.
TEST_F(ViewerInputsTest, TypingTheDeviceIpRebuildsBothUrlsAfterEveryKeystroke) {
  const std::string ip = "192.168.1.20";
  for (std::size_t n = 1; n <= ip.size(); ++n) {
    viewer->device_ip_var.set(ip.substr(0, n));
    EXPECT_EQ(viewer->control_url_var.get(), "https://" + ip.substr(0, n) + ":8081") << n;
    EXPECT_EQ(viewer->url_var.get(), "") << "the PIN is still empty";
  }
  viewer->session_pin_var.set("123456");
  EXPECT_EQ(viewer->url_var.get(), "https://192.168.1.20:8080/stream?pin=123456");
  viewer->device_ip_var.set("");
  EXPECT_EQ(viewer->control_url_var.get(), "");
  EXPECT_EQ(viewer->url_var.get(), "");
}

// Surrounding blanks, including an ideographic space, a no-break space and a tab, are trimmed
// before the URLs are built.
TEST_F(ViewerInputsTest, BlanksAroundTheFieldsDoNotReachTheUrls) {
  viewer->device_ip_var.set("\u3000 10.0.2.2\u00A0\t");
  viewer->session_pin_var.set(" 654321 ");
  EXPECT_EQ(viewer->control_url_var.get(), "https://10.0.2.2:8081");
  EXPECT_EQ(viewer->url_var.get(), "https://10.0.2.2:8080/stream?pin=654321");
}

// The IP field is not checked as an address, so "phone.local:9000" is used as the host text and
// the URL ends up with two port parts.
TEST_F(ViewerInputsTest, NonAddressDeviceIpStillProducesUrls) {
  viewer->session_pin_var.set("123456");
  viewer->device_ip_var.set("phone.local:9000");
  EXPECT_EQ(viewer->control_url_var.get(), "https://phone.local:9000:8081");
  EXPECT_EQ(viewer->url_var.get(), "https://phone.local:9000:8080/stream?pin=123456");
}

// Each full-width digit is written as its three UTF-8 bytes, each byte percent-encoded.
TEST_F(ViewerInputsTest, FullWidthPinIsPercentEncodedInTheStreamUrl) {
  viewer->device_ip_var.set("1.2.3.4");
  viewer->session_pin_var.set("\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16");
  EXPECT_EQ(viewer->url_var.get(),
            "https://1.2.3.4:8080/stream?pin=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96");
}

// The traces are registered after setup, so they record only this call. Both variables are
// written, control URL first, even though their values did not change.
TEST_F(ViewerInputsTest, BothVariablesWrittenOnEveryCallControlUrlFirst) {
  viewer->device_ip_var.set("1.2.3.4");
  viewer->session_pin_var.set("111111");
  std::vector<std::string> writes;
  viewer->control_url_var.trace_write([&] { writes.push_back("control:" + viewer->control_url_var.get()); });
  viewer->url_var.trace_write([&] { writes.push_back("stream:" + viewer->url_var.get()); });
  viewer->update_connection_urls();  // nothing changed: both are written all the same
  const std::vector<std::string> expected = {"control:https://1.2.3.4:8081",
                                             "stream:https://1.2.3.4:8080/stream?pin=111111"};
  EXPECT_EQ(writes, expected);
}

// validate_pin_input accepts an empty string and non-ASCII digits, and refuses seven characters.
// is_valid_ipv4 does not trim, so a leading space fails.
TEST_F(ViewerInputsTest, StaticValidators) {
  EXPECT_TRUE(RemoteMirrorViewer::validate_pin_input(""));
  EXPECT_TRUE(RemoteMirrorViewer::validate_pin_input("\u0661\u0662"));
  EXPECT_FALSE(RemoteMirrorViewer::validate_pin_input("1234567"));
  EXPECT_TRUE(RemoteMirrorViewer::is_valid_ipv4("127.0.0.1"));
  EXPECT_FALSE(RemoteMirrorViewer::is_valid_ipv4(" 127.0.0.1"));
}

TEST_F(ViewerInputsTest, PinEntryFilter) {
  // The controller registers validate_pin_input on the PIN entry; typed or
  // pasted text goes through it.
  const std::string entry = viewer->entry_pin;
  ASSERT_FALSE(entry.empty());
  // Each insert goes through the entry's validation. Letters, a space, a dot and a plus are
  // refused, a full-width digit is accepted, and a seventh digit is refused. Deleting everything
  // is allowed.
  app->call({entry, "insert", "end", "12345"});
  app->call({entry, "insert", "end", "a"});
  app->call({entry, "insert", "end", " "});
  app->call({entry, "insert", "end", "."});
  app->call({entry, "insert", "end", "+"});
  EXPECT_EQ(viewer->session_pin_var.get(), "12345");
  app->call({entry, "insert", "end", "\uFF16"});
  EXPECT_EQ(viewer->session_pin_var.get(), "12345\uFF16");
  app->call({entry, "insert", "end", "7"});
  EXPECT_EQ(viewer->session_pin_var.get(), "12345\uFF16") << "a seventh digit is refused";
  app->call({entry, "delete", "0", "end"});
  EXPECT_EQ(viewer->session_pin_var.get(), "") << "the field can be cleared";
}

TEST_F(ViewerInputsTest, ControlTokenAppendedFromMemory) {
  // An empty token leaves the endpoint unchanged.
  viewer->set_control_token("");
  EXPECT_EQ(viewer->add_control_token_to_endpoint("/back"), "/back");
  viewer->set_control_token("a/b+c=d&e");
  // The token is joined with "?" or with "&" when a query already exists. "+", "=" and "&" are
  // percent-encoded while "/" is kept. An endpoint that already has control_token is left as is.
  // The token is cleared again at the end.
  EXPECT_EQ(viewer->add_control_token_to_endpoint("/back"), "/back?control_token=a/b%2Bc%3Dd%26e");
  EXPECT_EQ(viewer->add_control_token_to_endpoint("/cursor?direction=left"),
            "/cursor?direction=left&control_token=a/b%2Bc%3Dd%26e");
  EXPECT_EQ(viewer->add_control_token_to_endpoint("/back?control_token=x"), "/back?control_token=x");
  viewer->set_control_token("");
}

}  // namespace
}  // namespace velquora
