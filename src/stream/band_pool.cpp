/*
 * Shares one job of numbered bands between the owner's thread and the helper threads.
 * start_bands() publishes the job under the mutex with a new generation and wakes the helpers;
 * each helper copies the job and takes bands through take_bands(), as does finish() on the owner's
 * thread as worker 0. finish() then waits on done_ until done_bands_ equals the band count. The
 * destructor sets stopping_ and joins every helper started.
 */
#include "stream/band_pool.h"

#include <algorithm>
#include <system_error>

namespace velquora::stream {

BandPool::BandPool(int helpers) {
  threads_.reserve(static_cast<std::size_t>(std::max(0, helpers)));
  for (int i = 0; i < helpers; ++i) {
    try {
      // Helpers are numbered from 1, so worker 0 is left for the caller in finish().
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

void BandPool::take_bands(std::uint32_t generation, int bands, Call call, void* job, int worker) {
  std::uint64_t next = next_.load();
  for (;;) {
    // A helper that copied an older job stops here once start_bands() has stored a newer
    // generation in the word.
    if (static_cast<std::uint32_t>(next >> 32) != generation) return;
    // For generation 3, band 5, next holds (3 << 32) | 5.
    const int band = static_cast<int>(next & 0xFFFFFFFFu);
    if (band >= bands) return;
    if (!next_.compare_exchange_weak(next, next + 1)) continue;  // next holds the fresh value
    call(job, band, worker);
    // Only the thread that completes the last band sees the count reach bands, so done_ is
    // notified once.
    if (done_bands_.fetch_add(1) + 1 == bands) {
      // Under the lock, so the caller cannot miss it between its check and
      // its wait.
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
    next = next_.load();
  }
}

void BandPool::helper_loop(int worker) {
  std::unique_lock lock(mutex_);
  // Jobs count from 1: a helper that starts after the first job was handed
  // over still joins it.
  std::uint32_t seen = 0;
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const int bands = bands_;
    const Call call = call_;
    void* const job = job_;
    lock.unlock();
    take_bands(seen, bands, call, job, worker);
    lock.lock();
  }
}

void BandPool::start_bands(int bands, Call call, void* job) {
  std::uint32_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    bands_ = std::max(bands, 0);
    call_ = call;
    job_ = job;
    done_bands_ = 0;
    next_ = static_cast<std::uint64_t>(generation) << 32;
  }
  // With one band or no helpers, finish() runs every band itself, so no helper is woken.
  if (bands > 1 && !threads_.empty()) work_.notify_all();
}

void BandPool::finish() {
  std::uint32_t generation;
  int bands;
  Call call;
  void* job;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
    bands = bands_;
    call = call_;
    job = job_;
  }
  if (bands <= 0) return;
  take_bands(generation, bands, call, job, 0);
  std::unique_lock lock(mutex_);
  // The caller's take_bands() returns when no band is left to take, but helpers may still be
  // running the last ones.
  done_.wait(lock, [&] { return done_bands_.load() == bands; });
}

}  // namespace velquora::stream
