// The per-thread session store.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "link/http_client.h"
#include "link/tls_thread_state.h"

namespace velquora::link {
namespace {

// 64 characters, the length of a fingerprint's hex form. make_session returns a new PinnedSession
// on each call, so pointer identity shows which calls reused a stored session.
const std::string PIN(64, 'a');

std::shared_ptr<PinnedSession> make_session() {
  return std::make_shared<PinnedSession>(PIN);
}

// The first call on a thread stores and returns a session, and later calls on that thread return
// the same pointer. Another thread gets its own session, and the main thread's is unaffected.
TEST(TlsThreadState, OneSessionPerThread) {
  TlsThreadState store;
  EXPECT_EQ(store.session(), nullptr);
  const auto mine = store.session_or_create(make_session);
  EXPECT_EQ(store.session_or_create(make_session), mine);
  std::shared_ptr<PinnedSession> theirs;
  std::thread([&] { theirs = store.session_or_create(make_session); }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(store.session(), mine);
}

// A factory that throws passes its exception through and stores nothing, so the next call builds
// the session again.
TEST(TlsThreadState, FailedBuildStoresNothing) {
  TlsThreadState store;
  EXPECT_THROW(store.session_or_create([]() -> std::shared_ptr<PinnedSession> { throw TlsError("no pin"); }), TlsError);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.session(), nullptr);
  EXPECT_NE(store.session_or_create(make_session), nullptr);
  EXPECT_EQ(store.size(), 1u);
}

// Each thread's session is removed when the thread ends, and the store keeps no other reference,
// so the weak_ptr expires.
TEST(TlsThreadState, EndedThreadsLeaveNoSessionBehind) {
  TlsThreadState store;
  std::weak_ptr<PinnedSession> seen;
  for (int i = 0; i < 20; ++i) std::thread([&] { seen = store.session_or_create(make_session); }).join();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(seen.expired());
}

// t ends while the store is alive. u stores a session, the yield loop waits for that, and u ends
// only after store.reset(), so its exit cleanup must cope with a destroyed store.
TEST(TlsThreadState, ThreadMayOutliveItsStore) {
  auto store = std::make_unique<TlsThreadState>();
  std::thread t([&store] { store->session_or_create(make_session); });
  t.join();  // the thread's exit guard finds the store alive
  std::promise<void> go;
  std::thread u([&, f = go.get_future()]() mutable {
    store->session_or_create(make_session);
    f.wait();  // exits after the store is gone
  });
  while (store->size() < 1) std::this_thread::yield();
  store.reset();
  go.set_value();
  u.join();
}

}  // namespace
}  // namespace velquora::link
