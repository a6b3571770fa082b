// The rules of remote-control access that need neither toolkit nor network:
// reading the access reply, the approval decision, the status texts and the
// state poll's action.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "link/control_rules.h"

namespace velquora::link {
namespace {

TEST(ControlBase, TrimsAndDropsTrailingSlashes) {
  // control_base trims blanks at both ends, then removes every trailing '/', so " / " becomes
  // empty.
  EXPECT_EQ(control_base("  https://10.0.0.2:8081// \t"), "https://10.0.0.2:8081");
  EXPECT_EQ(control_base("https://10.0.0.2:8081"), "https://10.0.0.2:8081");
  EXPECT_EQ(control_base(" / "), "");
  EXPECT_EQ(control_base(""), "");
}

TEST(ComputerName, TrimmedHostNameOrTheDefault) {
  struct Case {
    std::string host, expected;
  };
  // The host name is trimmed of Unicode white space, and "Windows PC" is used when nothing is
  // left; non-ASCII letters inside are kept.
  const std::vector<Case> cases = {
      {"studio-pc", "studio-pc"},       {"  studio-pc\n", "studio-pc"}, {"", "Windows PC"},
      {" \t\n", "Windows PC"},          {"\u00A0\u3000", "Windows PC"},  // Unicode blanks only
      {"B\u00FCro PC", "B\u00FCro PC"},
  };
  for (const Case& c : cases) EXPECT_EQ(computer_name(c.host), c.expected) << "host '" << c.host << "'";
}

TEST(ReadAccessReply, Table) {
  struct Case {
    std::string body, token, message;
    const char* what;
  };
  // For a JSON object, the token and the message are its control_token and message members,
  // trimmed. Absent or null counts as missing, and a non-string member is taken as its JSON text.
  // With no message, the whole trimmed body is the message. Broken or non-JSON text is treated as
  // an empty object.
  const std::vector<Case> cases = {
      {R"({"control_token":"Vq+ab/1=="})", "Vq+ab/1==", R"({"control_token":"Vq+ab/1=="})",
       "token; no message member, so the whole body"},
      {R"({"control_token":"  t0k  ","message":" hi "})", "t0k", "hi", "both trimmed"},
      {R"({"message":"Rejected by the user"})", "", "Rejected by the user", "refusal"},
      {R"({"control_token":"   ","message":""})", "", "", "blank token, empty message"},
      {R"({"control_token":null,"message":null})", "", R"({"control_token":null,"message":null})",
       "null members count as missing"},
      {R"({"control_token":12345})", "12345", R"({"control_token":12345})", "a number in its JSON text"},
      {R"({"message":["a",1]})", "", R"(["a",1])", "a message that is not text, in its JSON text"},
      {"  busy, try later \n", "", "busy, try later", "not JSON: an empty object, the body as message"},
      {"", "", "", "empty body"},
      {"{\"control_token\":\"x\"", "", "{\"control_token\":\"x\"", "broken JSON counts as not JSON"},
      {R"({"message":"[exit 3] $x {\\"})", "", "[exit 3] $x {\\", "Tcl syntax stays as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AccessReply reply = read_access_reply(c.body);
    EXPECT_EQ(reply.token, c.token);
    EXPECT_EQ(reply.message, c.message);
  }
}

TEST(ReadAccessReply, JsonThatIsNotAnObjectIsAnError) {
  // Valid JSON of another type (array, string, number, null, boolean) throws std::invalid_argument
  // instead of falling back as broken JSON does.
  for (const char* body : {"[]", "\"token\"", "42", "null", "true"}) {
    EXPECT_THROW(read_access_reply(body), std::invalid_argument) << body;
  }
}

TEST(DecideAccess, Table) {
  struct Case {
    int status;
    std::string token;
    bool running;
    AccessOutcome expected;
  };
  // Only status 200 with a non-empty token approves: approved if the stream is running,
  // approved_after_stop if not. 503 always means Accessibility is off, token or not, and every
  // other case is a refusal.
  const std::vector<Case> cases = {
      {200, "t", true, AccessOutcome::approved},
      {200, "t", false, AccessOutcome::approved_after_stop},
      {200, "", true, AccessOutcome::refused},
      {200, "", false, AccessOutcome::refused},
      {503, "", true, AccessOutcome::accessibility_off},
      {503, "t", true, AccessOutcome::accessibility_off},  // only a 200 approves
      {503, "", false, AccessOutcome::accessibility_off},
      {403, "t", true, AccessOutcome::refused},
      {201, "t", true, AccessOutcome::refused},
      {500, "", true, AccessOutcome::refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_access(c.status, c.token, c.running), c.expected)
        << c.status << " token '" << c.token << "' running " << c.running;
  }
}

TEST(RefusalStatusText, Table) {
  const std::string off =
      "Remote Control: Accessibility is OFF on the phone. Streaming remains view-only. Enable it on the phone, then "
      "request again.";
  struct Case {
    int status;
    std::string message, expected;
  };
  // The phone's message follows "Remote Control: ". An empty message gets a fixed not-approved
  // text, and 503 always gets the fixed Accessibility-off text whatever the phone sent.
  const std::vector<Case> cases = {
      {403, "Rejected on the phone", "Remote Control: Rejected on the phone"},
      {403, "", "Remote Control: Request was not approved."},
      {200, "", "Remote Control: Request was not approved."},
      {200, "Pending", "Remote Control: Pending"},
      {409, "Another PC is in control", "Remote Control: Another PC is in control"},
      {503, "", off},
      {503, "Accessibility service is not enabled", off},  // the phone's words are not used
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_status_text(c.status, c.message), c.expected) << c.status;
}

TEST(RequestErrorStatusText, EmulatorHintOnlyForLoopbackWithoutTls) {
  const std::string hint =
      "Emulator control connection error: localhost port 8081 is not forwarding to Velquora HTTPS port 8081. "
      "Recreate ADB forwards 8080\u21928080 and 8081\u21928081, then retry.";
  const std::string tls_failure =
      "TLS connection to https://127.0.0.1:8081/control/request failed: [SSL: WRONG_VERSION_NUMBER] wrong version "
      "number";
  struct Case {
    std::string ip, error, expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", tls_failure, hint},
      {"127.0.0.1", "error:0A00010B:SSL routines::wrong_version_number", hint},  // any letter case
      {"127.0.0.2", tls_failure, "Remote Control Request Error: " + tls_failure},
      {"192.168.1.4", tls_failure, "Remote Control Request Error: " + tls_failure},
      {"127.0.0.1", "Connection refused", "Remote Control Request Error: Connection refused"},
      {"127.0.0.1", "wrong version number", "Remote Control Request Error: wrong version number"},
      {"", tls_failure, "Remote Control Request Error: " + tls_failure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_error_status_text(c.ip, c.error), c.expected) << c.ip << ": " << c.error;
  }
}

TEST(StatePollAction, Table) {
  struct Case {
    int status;
    bool available;
    StatePollAction expected;
  };
  // 403 revokes and 503 reports Accessibility off whatever the availability flag. A 200 with the
  // flag false reports Accessibility ready; a 200 with it true, or any other status, does nothing.
  const std::vector<Case> cases = {
      {403, true, StatePollAction::revoke},
      {403, false, StatePollAction::revoke},
      {503, true, StatePollAction::accessibility_off},
      {503, false, StatePollAction::accessibility_off},  // again every cycle
      {200, false, StatePollAction::accessibility_ready},
      {200, true, StatePollAction::none},
      {204, false, StatePollAction::none},
      {500, false, StatePollAction::none},
      {401, true, StatePollAction::none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(state_poll_action(c.status, c.available), c.expected) << c.status << " available " << c.available;
}

}  // namespace
}  // namespace velquora::link
