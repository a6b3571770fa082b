// The ordered keyboard command queue and its worker against the simulated
// phone: order, one command in flight, the bound, staleness, the access
// handlers, errors and shutdown.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "remote_input_fixture.h"
#include "stream/keyboard_queue_rules.h"

namespace velquora {
namespace {

using testing::RemoteInputTest;
using Clock = std::chrono::steady_clock;

// The status the viewer shows when a 403 arrives for the token that is still current.
const char* const kRevoked = "Remote Control: Access was revoked on the phone. Request access again.";

class KeyboardQueue : public RemoteInputTest {
 protected:
  // Every later reply from the simulated phone waits this long, which gives commands time to
  // overlap if the worker ever sent two at once.
  void set_delay(double seconds) {
    auto s = input->script();
    s.reply_delay_sec = seconds;
    input->set_script(s);
  }
  // Queues path and keeps its reply at the phone until the latch is
  // released, however long the test takes meanwhile.
  std::shared_ptr<sim::ReplyLatch> queue_and_latch(const std::string& path, const std::string& endpoint = "/type") {
    // The latch must be set before queuing, or the reply could already be gone.
    auto latch = phone->hold_replies(sim::control_port, endpoint);
    viewer->queue_keyboard_control(path);
    // Waiting until the phone holds the reply makes sure the worker has taken the command off the
    // queue and is blocked on it.
    EXPECT_TRUE(wait_for([&] { return latch->held() > 0; }, 5000));
    return latch;
  }
  // A /type command shows as its decoded text, or as ? when it has none; any other command shows
  // as its path.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& c : input->commands()) out.push_back(c.path == "/type" ? c.value("text").value_or("?") : c.path);
    return out;
  }
  // Both the thread holder and the thread it holds must be set for the worker to count as running.
  bool worker_alive() const { return viewer->keyboard_command_thread && *viewer->keyboard_command_thread; }
};

// Four commands queued at once must go one by one, each sent only after the reply to the one
// before, over a single connection.
TEST_F(KeyboardQueue, CommandsArriveInOrderEachAfterTheReplyToTheOneBefore) {
  set_delay(0.05);
  for (const char* p : {"/type?text=a", "/type?text=b", "/type?text=c", "/backspace_text"})
    viewer->queue_keyboard_control(p);
  ASSERT_TRUE(wait_commands(4));
  const auto commands = settled_commands();
  EXPECT_EQ(texts(), (std::vector<std::string>{"a", "b", "c", "/backspace_text"}));
  for (std::size_t i = 1; i < commands.size(); ++i) {
    // arrived and replied are phone-side times, so this holds only if the worker waits for each
    // reply before sending again.
    EXPECT_GE(commands[i].arrived, commands[i - 1].replied) << i;
    EXPECT_EQ(commands[i].connection_id, commands[0].connection_id) << "one kept-alive connection";
  }
  EXPECT_EQ(input->peak_in_flight(), 1);
  for (const auto& c : commands) EXPECT_EQ(c.value("control_token"), kToken);
  // The phone's "ok\n", trimmed.
  EXPECT_TRUE(wait_for([&] { return ever_shown("Control: ok"); }));
}

// The first command is in flight and off the queue, so the 512 after it fill the queue exactly and
// the next one is the first refused.
TEST_F(KeyboardQueue, TheCommandAfterFiveHundredTwelveWaitingIsRefused) {
  const auto latch = queue_and_latch("/type?text=first");
  for (int i = 0; i < 512; ++i) viewer->queue_keyboard_control("/type?text=" + std::to_string(i));
  EXPECT_EQ(viewer->keyboard_command_queue->size(), 512u);
  // A queue that is full but has not overflowed shows no warning yet.
  EXPECT_FALSE(ever_shown(stream::kKeyboardQueueFullMessage));
  viewer->queue_keyboard_control("/type?text=refused");
  EXPECT_TRUE(wait_for_status(stream::kKeyboardQueueFullMessage));
  // The refused command is not added, and nothing waiting is pushed out for it.
  EXPECT_EQ(viewer->keyboard_command_queue->size(), 512u);
  latch->release();
  // 513 is the held command plus the 512 waiting; the refused one never reaches the phone.
  ASSERT_TRUE(wait_commands(513, 30000));
  std::vector<std::string> expected{"first"};
  for (int i = 0; i < 512; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(texts(), expected);
}

// Commands queued before a new grant carry the old token and are dropped when the worker takes
// them, silently, while the one queued after the grant is sent with the new token.
TEST_F(KeyboardQueue, CommandsQueuedUnderAnOlderTokenAreDropped) {
  const auto latch = queue_and_latch("/type?text=held");
  viewer->queue_keyboard_control("/type?text=old1");
  viewer->queue_keyboard_control("/type?text=old2");
  grant("second-token");
  viewer->queue_keyboard_control("/type?text=new");
  latch->release();
  ASSERT_TRUE(wait_commands(2, 5000));
  EXPECT_EQ(texts(), (std::vector<std::string>{"held", "new"}));
  EXPECT_EQ(input->commands()[1].value("control_token"), "second-token");
  EXPECT_FALSE(any_status_contains("Keyboard Control Error"));
  EXPECT_FALSE(ever_shown(kRevoked));
}

// Commands still queued when the stream stops are taken and thrown away rather than sent, and
// dropping them reports no error.
TEST_F(KeyboardQueue, CommandsTakenAfterStopAreDropped) {
  const auto latch = queue_and_latch("/type?text=held");
  viewer->queue_keyboard_control("/type?text=late1");
  viewer->queue_keyboard_control("/delete_text");
  viewer->stop();
  latch->release();
  ASSERT_TRUE(wait_commands(1));
  // The queue emptying shows the worker did take the two late commands, not merely stall on them.
  EXPECT_TRUE(wait_for([&] { return viewer->keyboard_command_queue->size() == 0; }, 3000));
  EXPECT_EQ(texts(), std::vector<std::string>{"held"});
  // Waiting half a second longer makes sure no dropped command shows up late.
  EXPECT_EQ(settled_commands(500).size(), 1u);
  EXPECT_FALSE(any_status_contains("Keyboard Control Error"));
}

// After the phone revokes access, its 403 clears the token the command was sent with and shows the
// revoked status in place of the usual Control: reply.
TEST_F(KeyboardQueue, ForbiddenReplyRevokesWithTheCapturedToken) {
  book->revoke();
  viewer->queue_keyboard_control("/type?text=a");
  ASSERT_TRUE(wait_commands(1));
  EXPECT_EQ(input->commands()[0].status, 403);
  EXPECT_TRUE(wait_for_status(kRevoked));
  EXPECT_EQ(viewer->get_control_token(), "");
  EXPECT_FALSE(any_status_starts_with("Control: "));
}

// A 403 that carries a token already replaced must leave the current token and status alone.
TEST_F(KeyboardQueue, ForbiddenReplyForAReplacedTokenChangesNothing) {
  book->issue("the phone moved on");
  const auto latch = queue_and_latch("/type?text=a");
  // A new approval while the command is on its way: its 403 carries the
  // token it was queued under, which is no longer current.
  viewer->set_control_token("newer");
  book->issue("newer");
  latch->release();
  // The worker sends the next command only after it has handled the 403,
  // and the next one's status comes after whatever that handling posted.
  viewer->queue_keyboard_control("/type?text=b");
  // The second command is sent only once the worker has finished with the 403, so its ok status
  // proves that handling is over.
  ASSERT_TRUE(wait_commands(2));
  ASSERT_TRUE(wait_for([&] { return ever_shown("Control: ok"); }));
  EXPECT_EQ(input->commands()[0].status, 403);
  EXPECT_EQ(input->commands()[1].status, 200);
  EXPECT_EQ(viewer->get_control_token(), "newer");
  EXPECT_FALSE(ever_shown(kRevoked));
}

// With the simulated phone's accessibility off, the reply goes to the accessibility handler: its
// own status shows, the viewer marks accessibility as unavailable, and no Control: reply appears.
TEST_F(KeyboardQueue, UnavailableReplyHandsOverToTheAccessibilityHandler) {
  auto s = input->script();
  s.accessibility_off = true;
  input->set_script(s);
  viewer->queue_keyboard_control("/enter_text?mode=plain");
  EXPECT_TRUE(wait_for_status(
      "Remote Control: Accessibility is OFF on the phone. Streaming remains view-only. Enable Velquora Accessibility "
      "to control."));
  EXPECT_FALSE(viewer->accessibility_available);
  EXPECT_FALSE(any_status_starts_with("Control: "));
}

// A connection to an address where nothing listens ends in an error status that names neither the
// token nor its parameter, and the worker keeps going.
TEST_F(KeyboardQueue, RefusedConnectionIsReportedWithoutTheTokenAndTheNextIsSent) {
  const std::string phone_ip = viewer->device_ip_var.get();
  viewer->device_ip_var.set(sim::unique_loopback_address());  // nothing listens there
  viewer->queue_keyboard_control("/type?text=lost");
  ASSERT_TRUE(wait_for([&] { return any_status_contains("Keyboard Control Error: "); }, 5000));
  // Every status ever shown is checked, not just the last one, since an earlier message could have
  // leaked the token.
  for (const std::string& s : *history) {
    EXPECT_EQ(s.find("T0k"), std::string::npos) << s;
    EXPECT_EQ(s.find("control_token"), std::string::npos) << s;
  }
  // The final status begins with the error prefix and carries more text after it.
  EXPECT_EQ(status().rfind("Keyboard Control Error: ", 0), 0u);
  EXPECT_GT(status().size(), std::string("Keyboard Control Error: ").size()) << "the error's own text follows";
  viewer->device_ip_var.set(phone_ip);
  viewer->queue_keyboard_control("/type?text=next");
  ASSERT_TRUE(wait_commands(1, 5000));
  EXPECT_EQ(texts(), std::vector<std::string>{"next"});
}

// Stopping the worker while one request is held lets that request finish but sends none of the 100
// queued behind it.
TEST_F(KeyboardQueue, ShutdownSendsNoneOfTheQueuedCommands) {
  const auto latch = queue_and_latch("/type?text=held");
  for (int i = 0; i < 100; ++i) viewer->queue_keyboard_control("/type?text=q" + std::to_string(i));
  viewer->stop_keyboard_command_worker();
  const auto stopped = Clock::now();
  latch->release();
  EXPECT_TRUE(wait_for([&] { return !worker_alive(); }, 3000)) << "the worker ends after its request";
  const auto commands = settled_commands(500);
  ASSERT_EQ(commands.size(), 1u);
  // The one command that came through had reached the phone before the stop, so nothing was sent
  // afterwards.
  EXPECT_LT(commands[0].arrived, stopped);
}

// An idle worker blocked on the queue is woken by a stop marker placed on it, ends, and a worker
// started afterwards sends commands as before.
TEST_F(KeyboardQueue, IdleWorkerEndsAtTheStopMarkerAndCanStartAgain) {
  pump(300);  // idle, waiting on the queue
  ASSERT_TRUE(worker_alive());
  viewer->stop_keyboard_command_worker();
  ASSERT_TRUE(wait_for([&] { return !worker_alive(); }, 2000));
  // Woken by the marker, not by its next look at the stop event.
  EXPECT_EQ(viewer->keyboard_command_queue->size(), 0u) << "the marker was taken";
  viewer->start_keyboard_command_worker();
  ASSERT_TRUE(worker_alive());
  viewer->queue_keyboard_control("/type?text=again");
  ASSERT_TRUE(wait_commands(1));
  EXPECT_EQ(texts(), std::vector<std::string>{"again"});
}

// Scans every thread of this process through /proc for the worker's name; Linux keeps at most 15
// characters of a thread name, which is why the name is cut.
TEST_F(KeyboardQueue, WorkerThreadCarriesTheCutName) {
  bool found = false;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "VelquoraKeyboar") found = true;
    }
    closedir(tasks);
  }
  EXPECT_TRUE(found);
}

// A command is refused before it is queued, first for a missing token and then for an empty device
// IP, each with its own status.
TEST_F(KeyboardQueue, NothingIsQueuedWithoutAControlUrlOrToken) {
  viewer->stop();
  viewer->set_control_token("");
  viewer->queue_keyboard_control("/type?text=a");
  EXPECT_TRUE(wait_for_status("Remote Control: Click Request Remote Control and approve it on the phone."));
  viewer->set_control_token(kToken);
  viewer->device_ip_var.set("");
  viewer->queue_keyboard_control("/type?text=a");
  EXPECT_TRUE(wait_for_status("Device IP is empty."));
  EXPECT_EQ(viewer->keyboard_command_queue->size(), 0u);
}

}  // namespace
}  // namespace velquora
