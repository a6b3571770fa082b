#include "stream/stream_reader.h"

#include <algorithm>

#include "shell/workers.h"

namespace velquora::stream {

bool StreamReaderThread::acquire_frame_slot(const std::function<bool()>& keep_waiting, std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!keep_waiting()) return false;
    if (in_flight_ < kMaxFramesInFlight) break;
    // Timed, because shutdown clears the running flag without waking us.
    cv_.wait_for(lock, poll);
  }
  ++in_flight_;
  int peak = peak_frames_in_flight.load(std::memory_order_relaxed);
  while (in_flight_ > peak && !peak_frames_in_flight.compare_exchange_weak(peak, in_flight_)) {
  }
  return true;
}

void StreamReaderThread::release_frame_slot() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
  }
  cv_.notify_all();
}

void StreamReaderThread::wake() noexcept {
  // Taking the lock orders the wake-up after a waiter's predicate check.
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

void StreamReaderThread::drop_frame_in_hand() noexcept {
  frame_resample.abandon();
  frame_slot.reset();
}

int StreamReaderThread::frames_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

void StreamReaderThread::run_detached(WorkerGroup& workers, std::shared_ptr<StreamReaderThread> self,
                                      std::function<void()> fn) {
  workers.start("VelquoraStream", [self, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // whatever it captured goes before the thread counts as ended
    self->finished = true;
  });
}

}  // namespace velquora::stream
