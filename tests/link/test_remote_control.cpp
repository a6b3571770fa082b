// Remote control on the real viewer against the simulated phone over real
// TLS: the access request, the control state monitor, revokes, the release
// and the Back, Home and Recent commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/connection_inputs.h"
#include "link/control_rules.h"
#include "link/http_client.h"
#include "platform/platform.h"
#include "remote_control_fixture.h"
#include "time_scale.h"

namespace velquora {
namespace {

using namespace std::chrono_literals;
using testing::RemoteControlTest;

// Exact status texts the viewer must show; statuses_from and times_shown compare whole strings, so
// these must match the viewer's wording character for character.
const std::string kWaiting = "Remote Control: Check the phone and tap Allow or Reject.";
const std::string kApproved = "Remote Control: Approved. Control Token received securely.";
const std::string kRevoked = "Remote Control: Access was revoked on the phone. Request access again.";
// The text shown when the state monitor or a control command meets a 503, repeated on each such
// reply; kRequestOff below is the different text for a 503 answer to the access request itself.
const std::string kMonitorOff =
    "Remote Control: Accessibility is OFF on the phone. Streaming remains view-only. Enable Velquora Accessibility to "
    "control.";
const std::string kRequestOff =
    "Remote Control: Accessibility is OFF on the phone. Streaming remains view-only. Enable it on the phone, then "
    "request again.";
// Shown once when a state poll succeeds again after an accessibility-off period; further
// successful polls must not repeat it.
const std::string kReady = "Remote Control: Accessibility is ready.";
// A reply text full of brackets, a dollar sign, a brace and a trailing backslash, which would be
// special to a Tcl interpreter; tests expect it in statuses exactly as sent.
const std::string kTclSyntax = "[exit 3] $x {\\";

// Closing waits up to 1.5 s for the phone's answer to the release; the rest
// is the handshake and the windows' teardown, several times slower under
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kCloseLimitSec = 3.0;
#else
// Upper bound on on_close; 2.0 s leaves 0.5 s beyond the 1.5 s release wait for the handshake and
// teardown.
constexpr double kCloseLimitSec = 2.0;
#endif

// Plain substring test; an empty part always counts as found, since find("") returns 0.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Adds nothing to the shared fixture, whose members (viewer, phone, control, history and the wait
// helpers) every test below uses; it only gives these tests their own suite name.
class RemoteControl : public RemoteControlTest {};

// ------------------------------------------------------------ the request's checks

TEST_F(RemoteControl, RequestWithoutAStreamOnlyTellsTheUser) {
  // The Device IP is valid but no stream was started, so the stream check is the one that must
  // refuse the request.
  viewer->device_ip_var.set(phone->address());
  viewer->request_remote_control();
  EXPECT_TRUE(wait_for_status("Remote Control: Start the screen stream before requesting access."));
  EXPECT_FALSE(viewer->control_request_running);
  // Gives a wrongly started worker time to reach the phone, so the empty request log below means
  // something.
  pump(200);
  EXPECT_TRUE(phone->requests(sim::control_port, "/control/request").empty());
  EXPECT_EQ(request_button(), "disabled|Request Remote Control");
}

TEST_F(RemoteControl, RequestWhileApprovedOrWaitingSendsNothingMore) {
  // start_approved leaves the viewer streaming with a token, so a second request must be refused
  // locally.
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  viewer->request_remote_control();
  EXPECT_TRUE(wait_for_status("Remote Control: This Desktop Viewer is already approved."));
  EXPECT_FALSE(viewer->control_request_running);

  // Waiting: not even a status message.
  viewer->release_control_access(/*notify_server=*/false);
  // The phone keeps silent, so this second request stays pending and control_request_running stays
  // true for the duplicate call below.
  control->update([](sim::ControlScript& s) { s.request = sim::RequestAnswer::no_reply; });
  viewer->request_remote_control();
  ASSERT_TRUE(viewer->control_request_running);
  // Two requests in all: the one that was approved and the pending one.
  ASSERT_TRUE(wait_for([&] { return phone->requests(sim::control_port, "/control/request").size() == 2; }));
  // Counting statuses before the duplicate call shows that a request made while waiting adds no
  // status at all.
  const std::size_t shown = history->size();
  viewer->request_remote_control();
  pump(300);
  EXPECT_EQ(history->size(), shown);
  EXPECT_EQ(phone->requests(sim::control_port, "/control/request").size(), 2u);
}

TEST_F(RemoteControl, InvalidDeviceIpWarnsAndFocusesTheEntry) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // Empty, three octets, and an octet with a leading zero: each must be rejected before any
  // request leaves.
  for (const char* ip : {"", "192.168.1", "192.168.1.04"}) {
    SCOPED_TRACE(std::string("ip '") + ip + "'");
    viewer->device_ip_var.set(ip);
    // Focus is put on the PIN entry first, so the later focus check proves the request moved it to
    // the Device IP entry.
    app->call({"focus", viewer->entry_pin});
    const int boxes = boxes_answered();
    // The answer is arranged before the call, so the warning box can be closed while
    // request_remote_control is showing it; the count rising by exactly one shows one box per
    // call.
    answer_message_box_later("ok");
    viewer->request_remote_control();
    EXPECT_EQ(boxes_answered(), boxes + 1);
    EXPECT_EQ(answered_title(), "Valid Device IP Required");
    EXPECT_EQ(answered_message(), "Enter the valid Device IP shown by the Velquora Android app.");
    // "focus -lastfor" names the widget that last had focus in that window, which must be the
    // Device IP entry.
    EXPECT_EQ(app->call_str({"focus", "-lastfor", viewer->entry_device_ip}), viewer->entry_device_ip);
    EXPECT_FALSE(viewer->control_request_running);
    EXPECT_EQ(request_button(), "normal|Request Remote Control");
  }
  EXPECT_TRUE(phone->requests(sim::control_port, "/control/request").empty());
}

// ------------------------------------------------------------ approval

TEST_F(RemoteControl, ApprovalStoresTheTokenAndPollsTheStateOnOneConnection) {
  // The phone answers 0.4 s after the request, which the poll count bound below subtracts.
  control->update([](sim::ControlScript& s) { s.answer_delay_sec = 0.4; });
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // Statuses from starting the stream are left out of the comparison.
  const std::size_t from = history->size();

  // No poll can come before the phone's user has answered.
  const auto requested_at = Clock::now();
  viewer->request_remote_control();
  EXPECT_TRUE(viewer->control_request_running);
  // request_button returns the button's state and its text joined by "|".
  EXPECT_EQ(request_button(), "disabled|Waiting for approval on phone...");
  ASSERT_TRUE(wait_for([&] { return !viewer->control_request_running; }));
  // Lets the main thread run the approval the worker posted before its results are checked.
  pump(50);

  // issued() lists the tokens the simulated phone handed out; exactly one must match the viewer's.
  ASSERT_EQ(control->issued().size(), 1u);
  const std::string token = control->issued()[0];
  EXPECT_EQ(viewer->get_control_token(), token);
  EXPECT_TRUE(viewer->accessibility_available);
  EXPECT_EQ(request_button(), "disabled|Remote Control Approved");
  EXPECT_EQ(statuses_from(from), (std::vector<std::string>{kWaiting, kApproved}));

  const auto requests = phone->requests(sim::control_port, "/control/request");
  ASSERT_EQ(requests.size(), 1u);
  // The request names this machine, derived from the host name through computer_name.
  EXPECT_EQ(requests[0].query_value("name"), link::computer_name(platform::host_name()));

  // One poll a second at most, all over the monitor's one kept-alive
  // connection: however long the machine took to get here, no more polls
  // than whole seconds since the answer allow.
  ASSERT_TRUE(wait_for([&] { return polls() >= 3; }, 3600)) << "about one poll a second";
  const auto state = phone->requests(sim::control_port, "/control/state");
  const double since_answer = seconds_since(requested_at) - 0.4;
  // Allowed polls are whole seconds since the answer plus one for the first poll: at 2.9 s after
  // the request, since_answer is 2.5, so at most floor(2.5) + 1 = 3 polls.
  EXPECT_LE(static_cast<double>(state.size()), std::floor(since_answer / 1.0) + 1) << since_answer << " s";
  std::set<std::uint64_t> connections;
  for (const auto& r : state) {
    EXPECT_EQ(r.query_value("control_token"), token);
    connections.insert(r.connection_id);
  }
  EXPECT_EQ(connections.size(), 1u);
  // The monitor keeps one connection of its own, separate from the one the access request used.
  EXPECT_NE(*connections.begin(), requests[0].connection_id);
}

TEST_F(RemoteControl, NavigationButtonsCarryTheTokenUnchanged) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  const std::string token = viewer->get_control_token();
  // A token with "+", "/" and "=" makes every encoding difference visible in the raw query.
  ASSERT_TRUE(contains(token, "+") && contains(token, "/") && contains(token, "="));

  struct Case {
    std::string button, path, shown;
  };
  // Each case pairs a button's widget path with the path it must call and the status the simulated
  // phone's default reply produces.
  const Case cases[] = {
      {".panel.control.back", "/back", "Control: back done"},
      {".panel.control.home", "/home", "Control: home done"},
      {".panel.control.recent", "/recent", "Control: recent done"},
  };
  std::set<std::uint64_t> connections;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // "invoke" runs the button's command as a click would.
    app->call({c.button, "invoke"});
    EXPECT_TRUE(wait_for_status(c.shown));
    const auto got = phone->requests(sim::control_port, c.path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query_value("control_token"), token);
    // The raw query is compared byte for byte with the path-style percent encoding of the token,
    // so the phone gets back exactly what it issued.
    EXPECT_EQ(got[0].raw_query, "control_token=" + text::percent_encode_path(token));
    EXPECT_TRUE(contains(got[0].raw_query, "/")) << "the command form keeps '/'";
    connections.insert(got[0].connection_id);
  }
  // Three distinct connection ids: commands share no connection.
  EXPECT_EQ(connections.size(), 3u) << "each command makes its own connection";
}

TEST_F(RemoteControl, ApprovalAfterStopIsReleasedAndNotKept) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // Holds the phone's answer to the request until release(), so Stop can run while the request is
  // still out.
  const auto latch = phone->hold_replies(sim::control_port, "/control/request");
  viewer->request_remote_control();
  ASSERT_TRUE(wait_for([&] { return latch->held() == 1; }));
  // The request's own status is posted, not set at once; it must be shown
  // before the statuses that follow Stop are counted.
  ASSERT_TRUE(wait_for_status(kWaiting));
  // Counting starts after kWaiting, so only the statuses that come after Stop are compared.
  const std::size_t from = history->size();
  viewer->stop();
  // The phone approves only now, after Stop, so the viewer receives a token it must not keep.
  latch->release();

  // The late token must be given back to the phone; up to 5 s is allowed.
  ASSERT_TRUE(wait_for([&] { return control->releases().size() == 1; }, 5000));
  ASSERT_EQ(control->issued().size(), 1u);
  EXPECT_EQ(control->releases()[0].token, control->issued()[0]);
  // matched means the release named a token the phone had issued.
  EXPECT_TRUE(control->releases()[0].matched);
  ASSERT_TRUE(wait_for([&] { return !viewer->control_request_running; }));
  pump(300);
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_FALSE(viewer->control_monitor_thread);
  EXPECT_EQ(request_button(), "disabled|Request Remote Control");
  // Only Stop's own statuses: the late approval is never announced.
  EXPECT_EQ(statuses_from(from), (std::vector<std::string>{"Stopping...", "Stopped"}));
  // No state monitor was started for the late approval.
  EXPECT_EQ(polls(), 0u);
}

// The phone approves at once, but Stop runs before the main thread takes the
// approval from the worker's post: the phone gets its slot back and nothing
// keeps the token.
TEST_F(RemoteControl, ApprovalMetByStopBeforeTheMainThreadTakesItIsReleased) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = history->size();
  viewer->request_remote_control();
  // No event runs on the main thread meanwhile, so the worker's post
  // waits in the queue until Stop has run.
  const auto deadline = Clock::now() + std::chrono::duration<double>(10.0 * testing::sanitizer_time_scale());
  while (viewer->control_request_running && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The flag is already clear although no main-thread event has run, so the worker clears it
  // itself; the approval is still waiting in the queue.
  ASSERT_FALSE(viewer->control_request_running);
  ASSERT_EQ(control->issued().size(), 1u);
  viewer->stop();
  ASSERT_TRUE(wait_for([&] { return control->releases().size() == 1; }, 5000)) << "the slot is given back";
  ASSERT_EQ(control->issued().size(), 1u);
  EXPECT_EQ(control->releases()[0].token, control->issued()[0]);
  EXPECT_TRUE(control->releases()[0].matched);
  ASSERT_TRUE(wait_for([&] { return !viewer->control_request_running; }));
  // The button is updated through a posted event, so the test waits for it.
  EXPECT_TRUE(wait_for([&] { return request_button() == "disabled|Request Remote Control"; }));
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_FALSE(viewer->control_monitor_thread);
  // The approval taken from the queue after Stop is discarded without its status.
  EXPECT_EQ(times_shown(kApproved, from), 0u);
  EXPECT_EQ(polls(), 0u);
}

// ------------------------------------------------------------ refusals and faults

TEST_F(RemoteControl, RefusalsShowThePhonesWordsAndKeepNoToken) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // 30000 opening brackets then 30000 closing ones: nesting deeper than the JSON parser accepts,
  // yet under the reply's size limit.
  const std::string nested_30000 = std::string(30000, '[') + std::string(30000, ']');
  const std::string deep_message = R"({"message": )" + nested_30000 + "}";
  const std::string deep_token = R"({"control_token": )" + nested_30000 + "}";
  // The label shows 500 characters at most, the last an ellipsis.
  const auto on_label = [](const std::string& text) { return text.substr(0, 499) + "\xE2\x80\xA6"; };
  struct Case {
    sim::RequestAnswer answer;
    int status;
    std::string message, body, shown;
  };
  // Refusals show the phone's message, or a fixed text when it is empty (409); an approval without
  // a token shows its message or, lacking one, the body "{}"; non-JSON bodies are shown trimmed.
  const Case cases[] = {
      {sim::RequestAnswer::reject, 403, "Rejected on the phone.", "", "Remote Control: Rejected on the phone."},
      {sim::RequestAnswer::reject, 409, "", "", "Remote Control: Request was not approved."},
      {sim::RequestAnswer::reject, 403, kTclSyntax, "", "Remote Control: " + kTclSyntax},
      {sim::RequestAnswer::approve_without_token, 200, "Try again later", "", "Remote Control: Try again later"},
      // No message member: the body itself.
      {sim::RequestAnswer::approve_without_token, 200, "", "", "Remote Control: {}"},
      {sim::RequestAnswer::not_json, 200, "", "  approval service busy \n", "Remote Control: approval service busy"},
      {sim::RequestAnswer::not_json, 200, "", kTclSyntax, "Remote Control: " + kTclSyntax},
      // Nested too deeply to be JSON (within the reply's 64 KiB): the body
      // itself, cut on the label.
      {sim::RequestAnswer::not_json, 200, "", deep_message, on_label("Remote Control: " + deep_message)},
      {sim::RequestAnswer::not_json, 200, "", deep_token, on_label("Remote Control: " + deep_token)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 60));
    control->update([&](sim::ControlScript& s) {
      s.request = c.answer;
      s.refusal_status = c.status;
      s.message = c.message;
      s.body = c.body;
    });
    const std::size_t from = history->size();
    // request_and_wait sends the request and waits until it has ended.
    request_and_wait();
    EXPECT_EQ(statuses_from(from), (std::vector<std::string>{kWaiting, c.shown}));
    EXPECT_EQ(viewer->get_control_token(), "");
    // Only a 503 turns accessibility off; refusals leave it as it was.
    EXPECT_TRUE(viewer->accessibility_available);
    EXPECT_EQ(request_button(), "normal|Request Remote Control");
  }
  // Never approved, so the monitor never polled.
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(viewer->running) << "the stream goes on";
}

TEST_F(RemoteControl, OutsizedRepliesAreRefusedAndLongWordsAreCutOnTheLabel) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // Any reply over 65536 bytes ends in this error, which names the URL and the limit.
  const std::string too_large = "Remote Control Request Error: The reply from " + phone->base_url(sim::control_port) +
                                "/control/request is larger than 65536 bytes";
  const std::string long_message(3000, 'm');
  struct Case {
    sim::RequestAnswer answer;
    std::string token, message, body, shown;
  };
  // A 1 MiB body, a 100 KiB token and a 3000-character message: the first two pass the limit, the
  // third only the label width.
  const Case cases[] = {
      {sim::RequestAnswer::not_json, "", "", std::string(1 << 20, 'x'), too_large},
      // An approval whose token alone exceeds any sane reply is no approval.
      {sim::RequestAnswer::approve, std::string(100 * 1024, 't'), "", "", too_large},
      // A reply within the limit, with more text than the label can show.
      {sim::RequestAnswer::reject, "", long_message, "",
       "Remote Control: " + long_message.substr(0, 500 - 16 - 1) + "\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 60));
    control->update([&](sim::ControlScript& s) {
      s.request = c.answer;
      s.token = c.token;
      // The status only matters for the reject case.
      s.refusal_status = 403;
      s.message = c.message;
      s.body = c.body;
    });
    const std::size_t from = history->size();
    request_and_wait();
    EXPECT_EQ(statuses_from(from), (std::vector<std::string>{kWaiting, c.shown}));
    EXPECT_TRUE(viewer->get_control_token().empty());
    EXPECT_EQ(request_button(), "normal|Request Remote Control");
  }
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(viewer->running);
}

TEST_F(RemoteControl, Unavailable503ShowsTheNoticeThatClosesByItself) {
  // The phone answers the access request with 503.
  control->update([](sim::ControlScript& s) { s.request = sim::RequestAnswer::unavailable; });
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  request_and_wait();
  const auto shown_at = Clock::now();
  EXPECT_EQ(status(), kRequestOff);
  EXPECT_FALSE(viewer->accessibility_available);
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_EQ(request_button(), "normal|Request Remote Control");

  // The notice window is created by a posted event, so the test waits for it to exist.
  ASSERT_TRUE(wait_for([&] { return viewer->auto_notice_popup.has_value(); }));
  const std::string popup = *viewer->auto_notice_popup;
  ASSERT_TRUE(app->exists(popup));
  EXPECT_EQ(app->call_str({"wm", "title", popup}), "Accessibility is OFF");
  EXPECT_EQ(cget(popup + ".body.message", "-text"), kRequestOff);
  ASSERT_TRUE(wait_for([&] { return !app->exists(popup); }, 6000));
  // The notice closes itself, and not before 3 s after the status was shown; the wait allows up to
  // 6 s.
  EXPECT_GE(seconds_since(shown_at), 3.0);
  EXPECT_FALSE(viewer->auto_notice_popup);
}

TEST_F(RemoteControl, NoAnswerEndsWithTheReadTimeOut) {
  // A 1 s read time-out keeps the test short; the request must take at least 0.9 s and end well
  // under 4 s.
  viewer->control_request_read_timeout_sec = 1.0;
  control->update([](sim::ControlScript& s) { s.request = sim::RequestAnswer::no_reply; });
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  const auto began = Clock::now();
  request_and_wait();
  const double took = seconds_since(began);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 4.0);
  EXPECT_TRUE(status().starts_with("Remote Control Request Error: ")) << status();
  // The network library's own time-out wording is passed through in the status.
  EXPECT_TRUE(contains(status(), "timed out")) << status();
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_EQ(request_button(), "normal|Request Remote Control");
}

TEST_F(RemoteControl, MainThreadKeepsRunningWhileTheRequestHangs) {
  control->update([](sim::ControlScript& s) { s.request = sim::RequestAnswer::no_reply; });
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  const auto began = Clock::now();
  viewer->request_remote_control();
  // Returning at all while the phone keeps silent shows it does not wait
  // for the answer (35 s); the bound only keeps it quick.
  EXPECT_LT(seconds_since(began), 1.0 * testing::sanitizer_time_scale());
  EXPECT_TRUE(viewer->control_request_running);
  ASSERT_TRUE(wait_for([&] { return phone->requests(sim::control_port, "/control/request").size() == 1; }));
  // Posted from another thread, as a worker does; the time from the post to
  // the call on the main thread. The median, so that a machine busy with
  // other work does not decide the outcome.
  std::vector<double> latencies;
  // Nine rounds; the median, element 4 after sorting, is what is judged.
  for (int i = 0; i < 9; ++i) {
    // Shared so the posted callback keeps the value alive even if this round's wait fails; 0 means
    // not run yet, and the time is stored as a clock count because an atomic cannot hold a
    // time_point.
    auto ran_at = std::make_shared<std::atomic<Clock::rep>>(0);
    Clock::time_point posted;
    // Joining before waiting makes sure posted is set before it is read.
    std::thread([&] {
      posted = Clock::now();
      viewer->post([ran_at] { *ran_at = Clock::now().time_since_epoch().count(); });
    }).join();
    ASSERT_TRUE(wait_for([&] { return ran_at->load() != 0; }, 2000)) << "round " << i;
    latencies.push_back(
        std::chrono::duration<double>(Clock::time_point(Clock::duration(ran_at->load())) - posted).count());
    pump(50);
  }
  std::sort(latencies.begin(), latencies.end());
  // Half or more of the posts must reach the main thread within 0.1 s while the request hangs.
  EXPECT_LT(latencies[latencies.size() / 2], 0.1);
  EXPECT_TRUE(viewer->control_request_running) << "the request still waits";
}

TEST_F(RemoteControl, PlainTextPortGivesTheErrorTextAwayFromLoopbackOne) {
  // The control port speaks plain TCP, so the TLS handshake fails on the first reply bytes.
  phone->set_mode(sim::control_port, sim::PortMode::plain_tcp);
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // The phone is reached on a non-loopback address, as the test's name requires.
  ASSERT_NE(phone->address(), "127.0.0.1");
  request_and_wait();
  EXPECT_TRUE(status().starts_with("Remote Control Request Error: ")) << status();
  // The TLS library's reason text reaches the status unchanged.
  EXPECT_TRUE(contains(status(), "WRONG_VERSION_NUMBER")) << status();
  EXPECT_EQ(request_button(), "normal|Request Remote Control");
}

// ------------------------------------------------------------ the state monitor

TEST_F(RemoteControl, RevokeOnThePhoneClearsTheTokenOnceAndCancelsTheTransfer) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  auto cancel = std::make_shared<Event>();
  {
    // Installs a cancel event under its mutex, as a running file transfer would; a revoke must set
    // it.
    std::lock_guard lock(viewer->file_transfer_cancel_mutex);
    viewer->file_transfer_cancel = cancel;
  }
  // A copy of the monitor's running flag, kept because the viewer drops its own pointer when the
  // monitor ends.
  auto monitor = viewer->control_monitor_thread;
  const std::size_t from = history->size();
  // After the revoke, the next state poll is answered 403.
  book->revoke();
  ASSERT_TRUE(wait_for_status(kRevoked, 4000));
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_TRUE(cancel->is_set());
  // The flag turns false once the monitor's thread has ended.
  EXPECT_TRUE(wait_for([&] { return !monitor->load(); }, 500)) << "the monitor ended";
  EXPECT_EQ(request_button(), "normal|Request Remote Control");
  const std::size_t polled = polls();
  // 1.5 s is longer than a poll interval, so a poll still running would show up.
  pump(1500);
  EXPECT_EQ(polls(), polled) << "no poll after the 403";
  EXPECT_EQ(times_shown(kRevoked, from), 1u);
  // The phone already knows of the revoke, so no release is sent.
  EXPECT_TRUE(control->releases().empty()) << "the phone is not told";
}

TEST_F(RemoteControl, Accessibility503EveryCycleThenReadyOnce) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = history->size();
  // From now on every state poll is answered 503.
  control->update([](sim::ControlScript& s) { s.state_unavailable = true; });
  const std::size_t polled = polls();
  ASSERT_TRUE(wait_for([&] { return polls() >= polled + 3; }, 5000));
  pump(100);
  // At least three kMonitorOff statuses after three more polls: the notice is repeated on each
  // 503.
  EXPECT_GE(times_shown(kMonitorOff, from), 3u) << "shown again each cycle";
  EXPECT_EQ(request_button(), "disabled|Approved | Accessibility OFF");
  EXPECT_FALSE(viewer->accessibility_available);

  control->update([](sim::ControlScript& s) { s.state_unavailable = false; });
  ASSERT_TRUE(wait_for_status(kReady, 4000));
  // About two more successful polls, while kReady still appears once: it is shown only when the
  // state changes back.
  pump(2200);  // two more 200s
  EXPECT_EQ(times_shown(kReady, from), 1u);
  EXPECT_EQ(request_button(), "disabled|Remote Control Approved");
  EXPECT_TRUE(viewer->control_monitor_thread && viewer->control_monitor_thread->load());
}

TEST_F(RemoteControl, HangingStatePollEndsAtItsTimeOutAndPollingGoesOn) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  const std::string token = viewer->get_control_token();
  const std::size_t from = history->size();
  // Holds the monitor's next state reply, simulating a phone that stops answering.
  const auto latch = phone->hold_replies(sim::control_port, "/control/state");
  ASSERT_TRUE(wait_for([&] { return latch->held() == 1; }));
  const std::size_t polled = polls();
  // The client gives up on the reply that does not come: after about 2 s,
  // well before the HTTP client's own default.
  ASSERT_TRUE(wait_for([&] { return latch->abandoned() == 1; }, 5000)) << "the poll still waits";
  EXPECT_GE(latch->abandoned_after_sec()[0], 1.5);
  // The next poll follows, and is answered once the phone answers again.
  ASSERT_TRUE(wait_for([&] { return polls() > polled; }, 5000));
  // Once replies flow again, a further poll must be answered, so polling continues after the
  // time-out.
  latch->release();
  const std::size_t released = polls();
  ASSERT_TRUE(wait_for([&] { return polls() > released; }, 5000));
  EXPECT_EQ(viewer->get_control_token(), token) << "a time-out changes nothing";
  EXPECT_TRUE(viewer->control_monitor_thread && viewer->control_monitor_thread->load());
  // Neither the time-out nor the recovery adds a status.
  EXPECT_TRUE(statuses_from(from).empty());
}

TEST_F(RemoteControl, StopDuringTheWaitEndsTheMonitorAtOnce) {
  // A 5 s interval leaves the monitor sleeping after its first poll, so Stop must interrupt the
  // wait.
  viewer->control_poll_interval_sec = 5.0;
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for([&] { return polls() == 1; }));
  pump(300);  // inside the wait now
  auto monitor = viewer->control_monitor_thread;
  const auto stopped = Clock::now();
  viewer->stop_control_state_monitor();
  EXPECT_FALSE(viewer->control_monitor_thread);
  ASSERT_TRUE(wait_for([&] { return !monitor->load(); }, 1000));
  // Ending within 0.2 s, far less than the 5 s interval, shows the wait is broken off rather than
  // run out.
  EXPECT_LT(seconds_since(stopped), 0.2);
  EXPECT_EQ(polls(), 1u);
  // Stopping the monitor keeps the token.
  EXPECT_FALSE(viewer->get_control_token().empty()) << "stopping the monitor is not a release";
}

TEST_F(RemoteControl, TokenChangeEndsTheMonitorBeforeItsNextPoll) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for([&] { return polls() == 1; }));
  auto monitor = viewer->control_monitor_thread;
  // The monitor sees its token is no longer current and ends without polling again, within 2.5 s.
  viewer->set_control_token("replaced-token");
  ASSERT_TRUE(wait_for([&] { return !monitor->load(); }, 2500));
  EXPECT_EQ(polls(), 1u);
}

TEST_F(RemoteControl, NewMonitorLeavesTheOldOneStoppedAndTheNewOneRunning) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  auto first = viewer->control_monitor_thread;
  // Starting a monitor while one runs replaces the flag: the first must end within 1 s and the
  // second still run after 1.5 s.
  viewer->start_control_state_monitor();
  auto second = viewer->control_monitor_thread;
  ASSERT_NE(first, second);
  EXPECT_TRUE(wait_for([&] { return !first->load(); }, 1000));
  pump(1500);
  EXPECT_TRUE(second->load());
}

TEST_F(RemoteControl, StaleOrEmptyRevokeChangesNothing) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  auto cancel = std::make_shared<Event>();
  {
    std::lock_guard lock(viewer->file_transfer_cancel_mutex);
    viewer->file_transfer_cancel = cancel;
  }
  const std::string token = viewer->get_control_token();
  auto monitor = viewer->control_monitor_thread;
  const std::size_t from = history->size();
  // An empty token, an unrelated one, and the current token with one character added: none equals
  // the current token, so all must be ignored.
  for (const std::string& reported : {std::string(), std::string("an-older-token"), token + "x"}) {
    viewer->handle_control_revoked(reported);
  }
  pump(300);
  EXPECT_EQ(viewer->get_control_token(), token);
  EXPECT_EQ(viewer->control_monitor_thread, monitor);
  EXPECT_TRUE(monitor->load());
  EXPECT_FALSE(cancel->is_set());
  EXPECT_EQ(times_shown(kRevoked, from), 0u);
  EXPECT_EQ(request_button(), "disabled|Remote Control Approved");
}

TEST_F(RemoteControl, TwoCommandsAnswered403ApplyTheRevokeOnce) {
  // A 60 s interval keeps the monitor from seeing the 403 first, so the revoke comes only from the
  // two commands.
  viewer->control_poll_interval_sec = 60.0;  // the monitor stays out of it
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(wait_for([&] { return polls() == 1; }));
  const std::size_t from = history->size();
  // Both commands below will be answered 403; the revoke must be applied, and shown, once.
  book->revoke();
  viewer->send_control("/back");
  viewer->send_control("/home");
  ASSERT_TRUE(wait_for([&] {
    return phone->requests(sim::control_port, "/back").size() == 1 &&
           phone->requests(sim::control_port, "/home").size() == 1;
  }));
  ASSERT_TRUE(wait_for_status(kRevoked));
  pump(500);
  EXPECT_EQ(times_shown(kRevoked, from), 1u);
  EXPECT_EQ(viewer->get_control_token(), "");
  // Applying the revoke also ends the monitor.
  EXPECT_FALSE(viewer->control_monitor_thread);
}

// ------------------------------------------------------------ release

TEST_F(RemoteControl, StopWithoutATokenSendsNoRelease) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // No token is held, so Stop must send no release and leave accessibility as it was.
  viewer->stop();
  pump(500);
  EXPECT_TRUE(phone->requests(sim::control_port, "/control/release").empty());
  EXPECT_TRUE(viewer->accessibility_available);
}

TEST_F(RemoteControl, StopReturnsAtOnceWhileTheReleaseRuns) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  const std::string token = viewer->get_control_token();
  auto monitor = viewer->control_monitor_thread;
  // The phone never answers the release, so Stop must not wait for it.
  control->update([](sim::ControlScript& s) { s.release_no_reply = true; });
  const auto began = Clock::now();
  viewer->stop();
  // Stop returns within 0.3 s; the release runs on a worker.
  EXPECT_LT(seconds_since(began), 0.3);
  EXPECT_EQ(viewer->get_control_token(), "") << "cleared before the phone answers";
  ASSERT_TRUE(wait_for([&] { return control->releases().size() == 1; }, 3000));
  EXPECT_EQ(control->releases()[0].token, token);
  EXPECT_TRUE(control->releases()[0].matched);
  // The monitor ends within 1.5 s after Stop.
  EXPECT_TRUE(wait_for([&] { return !monitor->load(); }, 1500));
  EXPECT_EQ(request_button(), "disabled|Request Remote Control");
}

TEST_F(RemoteControl, ClosingWhileThePhoneNeverAnswersTheReleaseEndsInTime) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  const std::string token = viewer->get_control_token();
  control->update([](sim::ControlScript& s) { s.release_no_reply = true; });
  const auto began = Clock::now();
  // on_close waits for the unanswered release, then closes anyway: at least 1.2 s, and under
  // kCloseLimitSec.
  viewer->on_close();
  const double took = seconds_since(began);
  EXPECT_LT(took, kCloseLimitSec);
  EXPECT_GE(took, 1.2) << "it waited for the release";
  // The main window "." no longer exists.
  EXPECT_FALSE(app->exists("."));
  ASSERT_EQ(control->releases().size(), 1u);
  EXPECT_EQ(control->releases()[0].token, token);
}

TEST_F(RemoteControl, ClosingWhileThePhoneAnswersTheReleaseByteByByteEndsInTime) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  // Each byte comes well within the read time-out; the whole reply takes
  // several seconds.
  control->update([](sim::ControlScript& s) { s.release_byte_interval_sec = 0.4; });
  const auto began = Clock::now();
  viewer->on_close();
  const double took = seconds_since(began);
  // One byte every 0.4 s never trips a per-read time-out, so ending in time shows closing has an
  // overall deadline.
  EXPECT_LT(took, kCloseLimitSec);
  EXPECT_FALSE(app->exists("."));
  EXPECT_EQ(control->releases().size(), 1u);
}

// ------------------------------------------------------------ control commands

TEST_F(RemoteControl, CommandsWithoutDeviceIpOrTokenStartNoThread) {
  struct Case {
    bool with_ip;
    std::string token, shown;
  };
  // No Device IP with a token, then a Device IP without a token: each refused before any worker
  // starts.
  const Case cases[] = {
      {false, "a-token", "Device IP is empty."},
      {true, "", "Remote Control: Click Request Remote Control and approve it on the phone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    viewer->device_ip_var.set(c.with_ip ? phone->address() : "");
    viewer->set_control_token(c.token);
    pump(50);
    // workers.live() staying the same shows no thread was started for the refused command.
    const int live = viewer->workers.live();
    viewer->send_control("/home");
    EXPECT_EQ(viewer->workers.live(), live);
    EXPECT_TRUE(wait_for_status(c.shown));
  }
  // No /home request reached the phone in either case.
  EXPECT_TRUE(phone->requests(sim::control_port, "/home").empty());
}

TEST_F(RemoteControl, CommandRepliesShowTrimmedAndLiterally) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string body, shown;
  };
  // Leading and trailing whitespace, including \r\n, is trimmed; Tcl-like text shows literally;
  // whitespace alone leaves the bare prefix.
  const Case cases[] = {
      {"  Back pressed \r\n", "Control: Back pressed"},
      {kTclSyntax, "Control: " + kTclSyntax},
      {"\t ", "Control: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    control->update([&](sim::ControlScript& s) { s.command_body = c.body; });
    viewer->send_control("/back");
    EXPECT_TRUE(wait_for_status(c.shown));
  }
}

TEST_F(RemoteControl, Command503TurnsAccessibilityOff) {
  // A 60 s interval keeps state polls from producing the same status, so it comes from the
  // command.
  viewer->control_poll_interval_sec = 60.0;
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  // Every control command is now answered 503.
  control->update([](sim::ControlScript& s) { s.commands_unavailable = true; });
  viewer->send_control("/recent");
  EXPECT_TRUE(wait_for_status(kMonitorOff));
  EXPECT_FALSE(viewer->accessibility_available);
  EXPECT_EQ(request_button(), "disabled|Approved | Accessibility OFF");
  // A 503 turns accessibility off but keeps the token.
  EXPECT_FALSE(viewer->get_control_token().empty());
}

TEST_F(RemoteControl, SilentPhoneGivesTheControlErrorAfterAboutTwoSeconds) {
  start_approved();
  ASSERT_FALSE(HasFatalFailure());
  // /back gets no reply at all, so only the client's time-out can end the command.
  phone->set_reply(sim::control_port, "/back", {.stall = true});
  const auto began = Clock::now();
  viewer->send_control("/back");
  ASSERT_TRUE(wait_for([&] { return status().starts_with("Control Error: "); }, 6000)) << status();
  const double took = seconds_since(began);
  EXPECT_GE(took, 1.8);
  // The error must come between 1.8 s and 3.5 s: about 2 s, not the longer request time-out.
  EXPECT_LT(took, 3.5);
  EXPECT_TRUE(contains(status(), "timed out")) << status();
}

// ------------------------------------------------------------ security

TEST_F(RemoteControl, AnotherCertificateOn8081GetsNoHttpByte) {
  start_stream();
  ASSERT_FALSE(HasFatalFailure());
  // The control port now shows a certificate whose fingerprint differs from the trusted one.
  phone->set_certificate(sim::control_port, sim::Certificate::generate("Somebody Else"));

  request_and_wait();
  EXPECT_TRUE(status().starts_with("Remote Control Request Error: TLS certificate fingerprint mismatch")) << status();
  EXPECT_EQ(viewer->get_control_token(), "");

  // The other requests of remote control meet the same wall.
  viewer->set_control_token("held-token");
  viewer->send_control("/back");
  ASSERT_TRUE(wait_for([&] { return status().starts_with("Control Error: "); }));
  EXPECT_TRUE(contains(status(), "fingerprint mismatch")) << status();
  viewer->start_control_state_monitor();
  // Lets the monitor make its first attempt before the release.
  pump(300);
  viewer->release_control_access();
  // At least four connections: the access request, the command, a state poll and the release.
  ASSERT_TRUE(wait_for([&] { return phone->connections(sim::control_port).size() >= 4; }, 4000));

  // None of them carried HTTP bytes or requests: the fingerprint check comes before anything is
  // written.
  for (const auto& c : phone->connections(sim::control_port)) {
    EXPECT_FALSE(c.http_bytes) << "connection " << c.id;
    EXPECT_EQ(c.requests, 0);
  }
  EXPECT_TRUE(phone->requests(sim::control_port, "/control/request").empty());
  // All requests the phone recorded are stream requests.
  EXPECT_EQ(phone->requests().size(), phone->requests(sim::stream_port, "/stream").size()) << "nothing reached 8081";
}

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(RemoteControl, TheTokenNeverReachesStatusOutputOrFiles) {
  // "+", "/" and "=" give the token distinct raw, percent-encoded and form-encoded forms; "S3cr3t"
  // catches a partial leak.
  const std::string token = "Vq+S3cr3t/Tok3n==";
  control->update([&](sim::ControlScript& s) { s.token = token; });
  // A whole session: the trust file written, approval, polls, commands that
  // succeed and time out, a state fault, and the release.
  const auto session = [&] {
    // Writing the trust file before the session puts a file the viewer itself wrote among those
    // searched.
    viewer->trusted_tls_fingerprints.insert(phone->certificate().fingerprint);
    viewer->save_trusted_tls_fingerprints();
    start_stream();
    ASSERT_FALSE(HasFatalFailure());
    request_and_wait();
    ASSERT_EQ(viewer->get_control_token(), token);
    viewer->send_control("/home");
    ASSERT_TRUE(wait_for_status("Control: home done"));
    phone->set_reply(sim::control_port, "/recent", {.stall = true});
    viewer->send_control("/recent");
    ASSERT_TRUE(wait_for([&] { return status().starts_with("Control Error: "); }, 6000));
    control->update([](sim::ControlScript& s) { s.state_unavailable = true; });
    ASSERT_TRUE(wait_for_status(kMonitorOff, 4000));
    // A path with its own query, another shape of control request that must not leak the token
    // either.
    viewer->send_control("/back?x=1");
    pump(1200);
    viewer->stop();
    ASSERT_TRUE(wait_for([&] { return control->releases().size() == 1; }, 3000));
    pump(300);
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Everything printed during the session, including failure messages, goes into the captures.
  session();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A failure inside the session printed into the capture.
  if (HasFailure()) std::fputs(out.c_str(), stdout);
  ASSERT_FALSE(HasFatalFailure());
  // substr(2) strips the "t=" from the form encoding, leaving the encoded token alone.
  const std::vector<std::string> forms = {token, text::percent_encode_path(token),
                                          link::form_encode({{"t", token}}).substr(2), "S3cr3t"};
  for (const std::string& form : forms) {
    SCOPED_TRACE("token form " + form);
    // history holds every status shown during the test.
    for (const std::string& s : *history) EXPECT_FALSE(contains(s, form)) << "status: " << s;
    EXPECT_FALSE(contains(out, form)) << out;
    EXPECT_FALSE(contains(err, form)) << err;
    // Every regular file under the test's home and app data folders is searched for each form.
    for (const auto& dir : {home->path(), appdata->path()}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
          EXPECT_FALSE(contains(read_file(e.path()), form)) << e.path();
        }
      }
    }
  }
  // The trust file must exist, so the search above did cover it.
  EXPECT_TRUE(std::filesystem::exists(viewer->tls_trust_file)) << "the files searched include the trust file";
}

}  // namespace
}  // namespace velquora
