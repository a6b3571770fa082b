/*
 * Tests WorkerGroup, which starts named threads, counts them as live and lets a caller wait until
 * that count falls to zero. The tests check several things. A worker counts as ended only after
 * its captured state and its thread-local session have been destroyed. An escaping exception ends
 * only its own worker. A worker keeps running after its group is destroyed. Thread names are cut
 * to the platform's limit. Events are used to hold workers at known points, so the counts can be
 * checked while a thread is still blocked.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "link/http_client.h"
#include "link/tls_thread_state.h"
#include "shell/sync.h"
#include "shell/workers.h"

using namespace std::chrono_literals;
using velquora::Event;
using velquora::WorkerGroup;

namespace {

// Sets a flag when destroyed: stands for what a worker captured.
struct Capture {
  std::shared_ptr<std::atomic<bool>> gone;
  explicit Capture(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
  Capture(const Capture&) = delete;
  ~Capture() {
    // The delay widens the window in which a group that signalled too early would let the test see
    // gone still false.
    std::this_thread::sleep_for(20ms);  // a slow destructor must still count
    *gone = true;
  }
};

}  // namespace

// While the worker blocks, wait_idle must time out and return false. After release, idle must not
// be reported until the moved-in Capture has been destroyed.
TEST(WorkerGroup, IdleOnlyAfterEveryWorkerAndItsCapturesAreGone) {
  WorkerGroup workers;
  auto release = std::make_shared<Event>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto capture = std::make_shared<Capture>(gone);
  // Moving the only shared_ptr into the lambda makes the worker's function object the last owner,
  // so Capture dies exactly when that object does.
  workers.start("test", [release, capture = std::move(capture)] { release->wait_for(5s); });
  EXPECT_EQ(workers.live(), 1);
  EXPECT_FALSE(workers.wait_idle(50ms));
  release->set();
  ASSERT_TRUE(workers.wait_idle(5s));
  EXPECT_TRUE(*gone) << "the group counted the worker as ended before its captures were destroyed";
  EXPECT_EQ(workers.live(), 0);
}

// Both workers must run and the group must still reach idle; the exception thrown by the first
// does not stop the second or stall the count.
TEST(WorkerGroup, AnEscapingErrorEndsOnlyThatWorker) {
  WorkerGroup workers;
  std::atomic<int> ran{0};
  workers.start("throws", [&] {
    ++ran;
    throw std::runtime_error("worker failure");
  });
  workers.start("fine", [&] { ++ran; });
  ASSERT_TRUE(workers.wait_idle(5s));
  EXPECT_EQ(ran, 2);
}

// The group goes out of scope while its worker is still blocked; the worker must still finish and
// set ended afterwards.
TEST(WorkerGroup, AWorkerMayOutliveItsGroup) {
  auto release = std::make_shared<Event>();
  auto ended = std::make_shared<Event>();
  {
    WorkerGroup workers;
    workers.start("outlives", [release, ended] {
      release->wait_for(5s);
      ended->set();
    });
  }
  release->set();
  EXPECT_TRUE(ended->wait_for(5s));
}

// Linux thread names hold 16 bytes including the terminator. A 20-character name therefore keeps
// its first 15 characters, and a short name passes through unchanged.
TEST(WorkerGroup, ThreadNamesAreCutToWhatThePlatformTakes) {
  EXPECT_EQ(velquora::thread_name_prefix("VelquoraKeyboardFIFO"), "VelquoraKeyboar");
  EXPECT_EQ(velquora::thread_name_prefix("short"), "short");
  WorkerGroup workers;
  std::string seen;
  workers.start("VelquoraKeyboardFIFO", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  ASSERT_TRUE(workers.wait_idle(5s));
  EXPECT_EQ(seen, "VelquoraKeyboar");
}

namespace {

// Made after the worker's session, so the thread's end destroys it first; it
// holds the thread there until the test lets go.
struct HeldThreadEnd {
  std::shared_ptr<Event> go;
  ~HeldThreadEnd() {
    // Blocks the thread's exit until go is set, with a 5 s ceiling.
    if (go) go->wait_for(5s);
  }
};

}  // namespace

// The worker is still parked in HeldThreadEnd's destructor, yet the store is already empty. Its
// session must therefore be removed before the group counts the worker as ended. Setting go at the
// end lets the thread finish.
TEST(WorkerGroup, AWorkersSessionIsClosedOnceItCountsAsEnded) {
  auto store = std::make_shared<velquora::link::TlsThreadState>();
  auto go = std::make_shared<Event>();
  WorkerGroup workers;
  workers.start("session", [store, go] {
    store->session_or_create([] { return std::make_shared<velquora::link::PinnedSession>(std::string(64, 'a')); });
    static thread_local HeldThreadEnd held;
    held.go = go;
  });
  ASSERT_TRUE(workers.wait_idle(5s));
  // Whoever waited for the worker may now tear down what its session uses.
  EXPECT_EQ(store->size(), 0u);
  go->set();
}
