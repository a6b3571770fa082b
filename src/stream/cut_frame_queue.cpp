#include "stream/cut_frame_queue.h"

#include <algorithm>
#include <utility>

namespace velquora::stream {

bool CutFrameQueue::push(std::span<const std::uint8_t> jpeg, std::chrono::steady_clock::time_point cut_at) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !has_waiting_ || closed_; });
    if (closed_) return false;
  }
  // Nobody else touches waiting_ until has_waiting_ is set, so the copy runs
  // without the lock. A buffer grown by one huge image (a phone may send one
  // as large as the cutter allows) is given back once images are small again.
  if (waiting_.bytes.capacity() > std::max(2 * jpeg.size(), kKeptBytes))
    std::vector<std::uint8_t>().swap(waiting_.bytes);
  waiting_.bytes.assign(jpeg.begin(), jpeg.end());
  waiting_.cut_at = cut_at;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    has_waiting_ = true;
  }
  changed_.notify_all();
  return true;
}

void CutFrameQueue::finish(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    end_status_ = std::move(why);
  }
  changed_.notify_all();
}

const CutFrameQueue::Frame* CutFrameQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return has_waiting_ || finished_ || closed_; });
  if (closed_ || !has_waiting_) return nullptr;
  std::swap(waiting_, taken_);
  has_waiting_ = false;
  lock.unlock();
  changed_.notify_all();
  return &taken_;
}

void CutFrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    has_waiting_ = false;
  }
  changed_.notify_all();
}

std::string CutFrameQueue::end_status() const {
  std::lock_guard lock(mutex_);
  return end_status_;
}

}  // namespace velquora::stream
