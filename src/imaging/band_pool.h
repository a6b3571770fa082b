// A few helper threads that share one job at a time with the thread that
// hands it over: how one frame's resampling uses more than one core.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace velquora::imaging {

// CPUs this process may run on: its affinity mask, which taskset and
// cgroup cpusets shrink, unlike hardware_concurrency(). At least 1.
int usable_cpus() noexcept;

// The helpers start with the pool and sleep on a condition variable until
// bands are there to take; they are joined when the pool goes, so a pool
// lives as long as its owner, never per job.
//
// A job is a number of bands, handed out in order. The caller may let the
// helpers have only the first few at first (release() hands out more), so
// that bands whose input is still being made wait without anyone looking
// for them. Every thread takes bands one at a time until none is left, so a
// helper that the system does not schedule in time only leaves its share to
// the others: finish() takes what nobody has started.
//
// run(), start(), release() and finish() are for the owner's thread only:
// one job at a time.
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
    start_bands(
        bands, bands, [](void* j, int band, int worker) { (*static_cast<Fn*>(j))(band, worker); }, &job);
    finish();
  }

  // Like run(), but returns at once, with bands [0, released) free for the
  // helpers to take while the caller does other work. job must stay alive
  // until finish() returns, and finish() must come before the next start()
  // or run().
  template <class Job>
  void start(int bands, int released, Job& job) {
    start_bands(
        bands, released, [](void* j, int band, int worker) { (*static_cast<Job*>(j))(band, worker); }, &job);
  }
  // Bands [0, bands) may be taken; wakes the helpers when that adds any.
  void release(int bands);
  // Waits for the job's end. run_rest: the caller takes every band still
  // untaken, released or not; otherwise those are skipped (never called)
  // and only bands already running are waited for.
  void finish(bool run_rest = true);

  // How often the helpers were woken for bands (one wake-up call to all of
  // them), in all: for tests and benchmarks.
  long long wakeups();

 private:
  using Call = void (*)(void*, int, int);
  void start_bands(int bands, int released, Call call, void* job);
  void helper_loop(int worker);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  // All guarded by mutex_.
  int bands_ = 0;     // the job's bands; 0 while there is no job
  int released_ = 0;  // bands that may be taken
  int next_ = 0;      // the next band to take
  int done_bands_ = 0;
  Call call_ = nullptr;
  void* job_ = nullptr;
  long long wakeups_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velquora::imaging
