/*
 * Shares one job's bands between the owner thread and the helper threads through counters guarded
 * by mutex_. start_bands records the job and how many of its bands are released, and release
 * raises that limit. Every thread takes the band at next_ under the lock, runs it unlocked and
 * counts it in done_bands_. finish must follow each start; it runs what is left on the owner,
 * waits on done_ until the count reaches bands_, then clears the job.
 */
#include "imaging/band_pool.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

namespace velquora::imaging {

int usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

BandPool::BandPool(int helpers) {
  threads_.reserve(static_cast<std::size_t>(std::max(0, helpers)));
  for (int i = 0; i < helpers; ++i) {
    try {
      // Worker numbers start at 1 because 0 belongs to the owner, which runs bands in finish.
      threads_.emplace_back([this, worker = i + 1] { helper_loop(worker); });
    } catch (const std::system_error&) {
      break;  // the others share the work
    }
  }
}

BandPool::~BandPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void BandPool::helper_loop(int worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Asleep until there is a band to take: no look at the job in between.
    work_.wait(lock, [&] { return stopping_ || next_ < released_; });
    if (stopping_) return;
    while (next_ < released_) {
      const int band = next_++;
      // Copied while the lock is held, since finish clears call_ and job_ once the job ends.
      const Call call = call_;
      void* const job = job_;
      lock.unlock();
      call(job, band, worker);
      lock.lock();
      // Only the band that completes the count wakes the owner waiting in finish.
      if (++done_bands_ == bands_) done_.notify_one();
    }
  }
}

void BandPool::start_bands(int bands, int released, Call call, void* job) {
  {
    std::lock_guard lock(mutex_);
    bands_ = std::max(bands, 0);
    released_ = std::clamp(released, 0, bands_);
    next_ = 0;
    done_bands_ = 0;
    call_ = call;
    job_ = job;
    // One band alone is the caller's: waking a helper for it costs more.
    if (released_ <= 1 || threads_.empty()) return;
    ++wakeups_;
  }
  work_.notify_all();
}

void BandPool::release(int bands) {
  {
    std::lock_guard lock(mutex_);
    bands = std::min(bands, bands_);
    // A limit at or below the current one wakes nobody, and with no helpers there is nobody to
    // wake.
    if (bands <= released_ || threads_.empty()) {
      released_ = std::max(released_, bands);
      return;
    }
    released_ = bands;
    ++wakeups_;
  }
  work_.notify_all();
}

long long BandPool::wakeups() {
  std::lock_guard lock(mutex_);
  return wakeups_;
}

void BandPool::finish(bool run_rest) {
  std::unique_lock lock(mutex_);
  if (bands_ == 0) return;
  if (!run_rest) {
    // Nobody takes the rest: the helpers find nothing released.
    done_bands_ += bands_ - next_;
    next_ = released_ = bands_;
  } else if (released_ < bands_) {
    // Helpers are woken only when at least two bands remain untaken, the same rule as in
    // start_bands.
    const bool helpers_help = bands_ - next_ > 1 && !threads_.empty();
    released_ = bands_;
    if (helpers_help) {
      ++wakeups_;
      work_.notify_all();
    }
  }
  const Call call = call_;
  void* const job = job_;
  while (next_ < bands_) {
    const int band = next_++;
    lock.unlock();
    call(job, band, 0);
    lock.lock();
    ++done_bands_;
  }
  // Helpers may still be running bands they took before the owner's loop ran out of bands.
  done_.wait(lock, [&] { return done_bands_ == bands_; });
  bands_ = released_ = next_ = done_bands_ = 0;
  call_ = nullptr;
  job_ = nullptr;
}

}  // namespace velquora::imaging
