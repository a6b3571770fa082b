// A few helper threads that share one job at a time with the thread that
// hands it over: how one frame's resampling uses more than one core.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velquora::stream {

// A moment's busy wait (a microsecond or two) between looks for data that
// another thread is about to publish: no system call, unlike a yield or a
// sleep.
inline void spin_briefly() noexcept {
  for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
}

// Waits until `count` reaches `target`; false as soon as `given_up` is set.
// A sleep lasts well beyond what it asks for (over 100 us on a virtual
// machine), so a waiter with `near` or fewer still missing looks again after
// a brief spin instead. Waking the waiter would be a system call on the
// publishing thread, which costs it more than these looks cost the waiter.
// A long spin still yields now and then, for a publisher that shares the
// waiter's core.
inline bool wait_for_count(const std::atomic<int>& count, int target, int near,
                           const std::atomic<bool>& given_up) noexcept {
  int spins = 0;
  for (int have = count.load(std::memory_order_acquire); have < target; have = count.load(std::memory_order_acquire)) {
    if (given_up.load(std::memory_order_acquire)) return false;
    if (target - have > near)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    else if (++spins % 64 == 0)
      std::this_thread::yield();
    else
      spin_briefly();
  }
  return !given_up.load(std::memory_order_acquire);
}

// The helpers start with the pool and wait for work; they are joined when
// the pool goes, so a pool lives as long as its owner, never per job.
//
// A job is a number of bands. The caller and the helpers take bands one at
// a time until none is left, so a helper that the system does not schedule
// in time only leaves its share to the others: the job never waits for a
// band nobody has started.
//
// run(), start() and finish() are for the owner's thread only: one job at a
// time.
class BandPool {
 public:
  // Starts up to `helpers` threads; fewer when the system refuses more.
  explicit BandPool(int helpers);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  int helpers() const noexcept { return static_cast<int>(threads_.size()); }

  // Calls job(band, worker) once for every band in [0, bands) and returns
  // when all are done. worker tells the threads apart: 0 for the caller, 1
  // to helpers() for the helpers, so that each may keep scratch space of
  // its own. job must not throw.
  template <class Job>
  void run(int bands, Job&& job) {
    using Fn = std::remove_reference_t<Job>;
    start_bands(bands, [](void* j, int band, int worker) { (*static_cast<Fn*>(j))(band, worker); }, &job);
    finish();
  }

  // Like run(), but returns at once: the helpers take bands while the
  // caller does other work, and finish() then joins in and waits for the
  // last band. job must stay alive until finish() returns, and finish()
  // must come before the next start() or run().
  template <class Job>
  void start(int bands, Job& job) {
    start_bands(bands, [](void* j, int band, int worker) { (*static_cast<Job*>(j))(band, worker); }, &job);
  }
  void finish();

 private:
  using Call = void (*)(void*, int, int);
  void start_bands(int bands, Call call, void* job);
  void helper_loop(int worker);
  // Takes and runs bands of the job `generation` until none is left.
  void take_bands(std::uint32_t generation, int bands, Call call, void* job, int worker);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // The job's generation (high half) and the next band to take (low half),
  // in one word, so that a helper late for one job can never take a band of
  // the next.
  std::atomic<std::uint64_t> next_{0};
  std::uint32_t generation_ = 0;  // guarded by mutex_, as are the three below
  int bands_ = 0;
  Call call_ = nullptr;
  void* job_ = nullptr;
  std::atomic<int> done_bands_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velquora::stream
