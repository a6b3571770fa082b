// One stream reader thread: its identity (the viewer's `thread` designates
// the current one), the frames it has handed to the main thread and not yet
// seen swapped in, and its counters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "imaging/lanczos.h"
#include "stream/frame_fit.h"

namespace velquora {
class WorkerGroup;
}

namespace velquora::stream {

// Frames posted to the main thread and not yet swapped in. A reader that
// gets this far ahead waits, so a busy main thread slows the phone down
// through TCP instead of piling up pixels.
inline constexpr int kMaxFramesInFlight = 2;

// The chunk size of the body reads.
inline constexpr std::size_t kStreamChunkBytes = 4096;

class FrameSlot;

struct StreamReaderThread {
  // frame_threads: the threads that share a frame's resample, this one
  // included; 0 for as many as the CPUs allow.
  explicit StreamReaderThread(double read_timeout, int frame_threads = 0)
      : read_timeout_sec(read_timeout),
        resampler(LanczosResampler::Path::fastest,
                  frame_threads > 0 ? frame_threads : LanczosResampler::default_threads()) {}
  StreamReaderThread(const StreamReaderThread&) = delete;
  StreamReaderThread& operator=(const StreamReaderThread&) = delete;

  // Captured at Start so that a later change affects only later streams.
  const double read_timeout_sec;

  // Set (under the viewer's stream_mutex) when the designation goes; from
  // then on the thread is stale.
  std::atomic<bool> stale{false};
  // The thread has ended and will touch nothing any more.
  std::atomic<bool> finished{false};

  // Used by the reader thread only.
  LanczosResampler resampler;
  // The frame being decoded, from its header on: its slot among the frames
  // in flight, and its resample, which runs while its rows decode. Reader
  // thread only.
  std::shared_ptr<FrameSlot> frame_slot;
  StreamedDisplayFrame frame_resample{resampler};
  // Rows of the frame in hand resampled so far, for the main thread, which
  // is woken for them at most once at a time and then takes all there are.
  struct RowsHandOver {
    std::atomic<int> rows{0};
    std::atomic<bool> posted{false};
  };
  std::shared_ptr<RowsHandOver> frame_rows;
  // Gives up the frame in hand (it failed, or will not be shown).
  void drop_frame_in_hand() noexcept;

  // ---- frames in flight
  // Waits until fewer than kMaxFramesInFlight frames are in flight and takes
  // a slot; false when keep_waiting() turns false first (the thread should
  // stop). keep_waiting is re-checked at least every `poll`.
  bool acquire_frame_slot(const std::function<bool()>& keep_waiting,
                          std::chrono::milliseconds poll = std::chrono::milliseconds(50));
  void release_frame_slot() noexcept;
  // Wakes a waiting reader so that it re-checks whether to go on.
  void wake() noexcept;
  int frames_in_flight() const;

  // ---- counters, for diagnostics and tests
  std::atomic<std::uint64_t> frames_decoded{0};
  std::atomic<std::uint64_t> frames_undecodable{0};
  std::atomic<std::uint64_t> frames_dropped{0};  // no label, label too small
  std::atomic<std::uint64_t> frames_swapped{0};
  std::atomic<std::uint64_t> frames_discarded{0};  // reached the main thread too late
  // Rows of swapped frames that were in the back photo before their swap,
  // and all rows of swapped frames.
  std::atomic<std::uint64_t> rows_ahead_of_swap{0};
  std::atomic<std::uint64_t> rows_swapped{0};
  std::atomic<int> peak_frames_in_flight{0};

  // When each stage of a frame ended, for diagnostics and benchmarks.
  struct FrameTimes {
    std::chrono::steady_clock::time_point cut;       // its end marker arrived
    std::chrono::steady_clock::time_point prepared;  // decoded and resampled
  };
  // Reader thread only: when the frame in hand was cut.
  std::chrono::steady_clock::time_point frame_cut_at;

  // Main thread only: called after each swap with the frame just shown.
  std::function<void(const DisplayFrame&, const FrameTimes&)> on_swapped;

  // Starts the thread through the viewer's workers; finished is set once fn
  // has returned and dropped what it captured.
  static void run_detached(WorkerGroup& workers, std::shared_ptr<StreamReaderThread> self, std::function<void()> fn);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int in_flight_ = 0;
};

// A slot that returns itself however the posted swap ends: run, discarded,
// or dropped unrun with the queue at shutdown.
class FrameSlot {
 public:
  explicit FrameSlot(std::shared_ptr<StreamReaderThread> reader) : reader_(std::move(reader)) {}
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;
  ~FrameSlot() { release(); }
  void release() noexcept {
    if (auto r = std::move(reader_)) r->release_frame_slot();
  }

 private:
  std::shared_ptr<StreamReaderThread> reader_;
};

}  // namespace velquora::stream
