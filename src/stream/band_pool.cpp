#include "stream/band_pool.h"

#include <algorithm>
#include <system_error>

namespace velquora::stream {

BandPool::BandPool(int helpers) {
  threads_.reserve(static_cast<std::size_t>(std::max(0, helpers)));
  for (int i = 0; i < helpers; ++i) {
    try {
      threads_.emplace_back([this, index = i + 1] { helper_loop(index); });
    } catch (const std::system_error&) {
      break;  // the bands that found no helper run on the caller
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

void BandPool::helper_loop(int index) {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = 0;
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (index >= job_threads_) continue;  // not needed for this job
    const Call call = call_;
    void* const job = job_;
    const int bands = bands_, step = job_threads_;
    lock.unlock();
    for (int b = index; b < bands; b += step) call(job, b);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

void BandPool::run_bands(int bands, Call call, void* job) {
  const int threads = std::clamp(bands, 1, helpers() + 1);
  if (threads > 1) {
    {
      std::lock_guard lock(mutex_);
      call_ = call;
      job_ = job;
      bands_ = bands;
      job_threads_ = threads;
      pending_ = threads - 1;
      ++generation_;
    }
    work_.notify_all();
  }
  for (int b = 0; b < bands; b += threads) call(job, b);
  if (threads > 1) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
  }
}

}  // namespace velquora::stream
