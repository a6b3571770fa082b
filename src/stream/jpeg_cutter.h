// Cuts JPEG images out of the endless screen-stream body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velquora::stream {

// Each image runs from the first FF D8 in the buffer through the first FF D9
// that begins after it; bytes before an image (multipart boundaries, part
// headers, a stray end marker) are discarded with it. The search resumes
// where it stopped, so every byte is examined once however small the chunks.
//
// Use: feed() a chunk, then call next_frame() until it yields nothing.
//
// Memory is bounded: bytes ahead of a start marker are dropped as soon as
// they are scanned, and an image in progress that grows beyond
// max_frame_bytes without its end marker is dropped whole. The cutter then
// looks for the next start marker in the bytes that follow (a trailing FF is
// kept so a marker split at that point is not lost).
class JpegCutter {
 public:
  static constexpr std::size_t kDefaultMaxFrameBytes = std::size_t{32} << 20;

  explicit JpegCutter(std::size_t max_frame_bytes = kDefaultMaxFrameBytes);

  // Appends a chunk of the body, of any size.
  void feed(std::span<const std::uint8_t> chunk);

  // The next complete image, from its FF D8 through its FF D9, or none when
  // the buffer holds no complete image. The bytes stay valid until the next
  // feed() or reset().
  std::optional<std::span<const std::uint8_t>> next_frame();

  // Feeds a chunk and hands every image it completes to on_frame, in order.
  template <class OnFrame>
  void feed(std::span<const std::uint8_t> chunk, OnFrame&& on_frame) {
    feed(chunk);
    while (auto frame = next_frame()) on_frame(*frame);
  }

  // Forgets every buffered byte; the counters stay.
  void reset() noexcept;

  // Bytes held for the image in progress (or a trailing FF).
  std::size_t buffered() const noexcept { return buf_.size() - head_; }
  // Whether a start marker has been seen for the image in progress.
  bool in_frame() const noexcept { return start_ != kNone; }
  // How many images in progress were dropped at the size limit, and their bytes.
  std::uint64_t overflow_count() const noexcept { return overflow_count_; }
  std::uint64_t overflow_bytes() const noexcept { return overflow_bytes_; }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Position of the first FF <second> at or after scan_, or kNone; scan_
  // moves to where the next search must resume.
  std::size_t find_marker(std::uint8_t second) noexcept;
  void compact();

  std::size_t max_frame_bytes_;
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;       // first byte still held
  std::size_t start_ = kNone;  // FF D8 of the image in progress
  std::size_t scan_ = 0;       // first byte not yet ruled out as a marker's FF
  std::uint64_t overflow_count_ = 0;
  std::uint64_t overflow_bytes_ = 0;
};

}  // namespace velquora::stream
