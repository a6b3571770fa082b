// One pinned session per thread, in a store that the identity check
// replaces as a whole.
//
// A thread's slot is emptied when the thread ends (a thread_local guard
// removes it from every store still alive), so the many short-lived command
// threads do not leave sessions and open connections behind. A store that
// is replaced is dropped by its last user; sessions in it go with it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace velquora::link {

class PinnedSession;

class TlsThreadState {
 public:
  TlsThreadState();
  ~TlsThreadState();
  TlsThreadState(const TlsThreadState&) = delete;
  TlsThreadState& operator=(const TlsThreadState&) = delete;

  // The calling thread's session in this store, or none.
  std::shared_ptr<PinnedSession> session() const;
  // The calling thread's session, built by make() on first use. When make()
  // throws, nothing is stored and the error propagates.
  std::shared_ptr<PinnedSession> session_or_create(const std::function<std::shared_ptr<PinnedSession>()>& make);
  // Number of threads that hold a session in this store.
  std::size_t size() const;

  struct Slots;

 private:
  std::shared_ptr<Slots> slots_;
};

// Frees now what the calling thread holds of the link: its session in every
// store still alive (its connections close) and the TLS library's state for
// the thread. A thread's end does the same, but only after whoever waits for
// the thread's work has been told it is over; a worker calls this last, so
// that nothing of it is still at work in the library while the program tears
// the library down. Using the link again afterwards is allowed.
void end_thread_use() noexcept;

}  // namespace velquora::link
