// A few helper threads that share one job at a time with the thread that
// hands it over: how one frame's resampling uses more than one core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velquora::stream {

// The helpers start with the pool and wait for work; they are joined when
// the pool goes, so a pool lives as long as its owner, never per job.
//
// run() is for the owner's thread only: one job at a time.
class BandPool {
 public:
  // Starts up to `helpers` threads; fewer when the system refuses more.
  explicit BandPool(int helpers);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  int helpers() const noexcept { return static_cast<int>(threads_.size()); }

  // Calls job(b) once for every band b in [0, bands) and returns when all
  // are done. Thread t of the job (0 being the caller, 1 to helpers() the
  // helpers) runs bands t, t + n, t + 2n, ... for n threads in the job, so
  // with bands <= helpers() + 1 every band has a thread of its own. job must
  // not throw.
  template <class Job>
  void run(int bands, Job&& job) {
    using Fn = std::remove_reference_t<Job>;
    run_bands(bands, [](void* j, int band) { (*static_cast<Fn*>(j))(band); }, &job);
  }

 private:
  using Call = void (*)(void*, int);
  void run_bands(int bands, Call call, void* job);
  void helper_loop(int index);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::uint64_t generation_ = 0;  // one per job handed over
  int bands_ = 0;
  int job_threads_ = 0;  // the caller and the helpers taking part
  int pending_ = 0;      // helpers of the current job not yet done
  Call call_ = nullptr;
  void* job_ = nullptr;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velquora::stream
