// Whole JPEG images cut from the stream body, handed from the thread that
// receives the body to the thread that decodes the images.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace velquora::stream {

// One image may wait while the one before it decodes, so receiving the next
// image overlaps decoding this one; a receiver that gets further ahead
// waits, so a slow decoder still slows the phone down through TCP. The two
// image buffers are reused, so images of a steady size allocate nothing.
//
// One receiving thread calls push() and finish(); one decoding thread calls
// pop() and close().
class CutFrameQueue {
 public:
  // A buffer keeps at most this much room, or twice its image, whichever is
  // more.
  static constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

  struct Frame {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point cut_at;
  };

  // Copies the image in, waiting while another one waits; false once the
  // queue is closed (the image is then dropped).
  bool push(std::span<const std::uint8_t> jpeg, std::chrono::steady_clock::time_point cut_at);
  // No image will follow; `why` is the stream's final status, empty when the
  // body ended or the receiver was told to stop.
  void finish(std::string why);

  // The next image, waiting for it; nullptr once the queue is closed, or
  // finished with nothing left to take. The frame stays as it is until the
  // next pop().
  const Frame* pop();
  // Takes no more images, drops the one waiting and wakes a waiting push().
  void close();

  // What finish() was told; empty until then.
  std::string end_status() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // All guarded by mutex_, except that the receiver fills waiting_ unlocked
  // while has_waiting_ is false, and the decoder reads taken_ unlocked.
  Frame waiting_;
  Frame taken_;
  bool has_waiting_ = false;
  bool finished_ = false;
  bool closed_ = false;
  std::string end_status_;
};

}  // namespace velquora::stream
