#include "stream/jpeg_cutter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velquora::stream {

namespace {
constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kStartOfImage = 0xD8;
constexpr std::uint8_t kEndOfImage = 0xD9;
// Room for a typical phone frame plus a chunk, so steady streaming does not
// reallocate.
constexpr std::size_t kInitialCapacity = std::size_t{1} << 20;
}  // namespace

JpegCutter::JpegCutter(std::size_t max_frame_bytes) : max_frame_bytes_(std::max<std::size_t>(max_frame_bytes, 4)) {
  buf_.reserve(std::min(kInitialCapacity, max_frame_bytes_ + 4096));
}

void JpegCutter::reset() noexcept {
  buf_.clear();
  head_ = 0;
  start_ = kNone;
  scan_ = 0;
}

void JpegCutter::compact() {
  if (head_ == 0) return;
  const std::size_t live = buf_.size() - head_;
  // Moving the live bytes costs no more than the bytes already consumed, so
  // the copying stays linear in the input; after a cut only the few bytes of
  // the next image's beginning move.
  if (live > head_) return;
  if (live > 0) std::memmove(buf_.data(), buf_.data() + head_, live);
  buf_.resize(live);
  if (start_ != kNone) start_ -= head_;
  scan_ -= head_;
  head_ = 0;
}

void JpegCutter::feed(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  compact();
  buf_.insert(buf_.end(), chunk.begin(), chunk.end());
}

std::size_t JpegCutter::find_marker(std::uint8_t second) noexcept {
  const std::uint8_t* data = buf_.data();
  const std::size_t size = buf_.size();
  std::size_t i = scan_;
  // Entropy-coded data is full of FF bytes (each stuffed as FF 00), so a
  // search that stops at every one makes a call per FF; this looks at the
  // byte pairs sixteen at a time instead.
#if defined(__SSE2__)
  const __m128i marker = _mm_set1_epi8(static_cast<char>(kMarker));
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(second));
  for (; i + 17 <= size; i += 16) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(first, marker), _mm_cmpeq_epi8(next, wanted)));
    if (hits != 0) {
      scan_ = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
      return scan_;
    }
  }
  // The last bytes one by one. Only bytes with a successor can begin a
  // marker; the last one waits for the next chunk.
  for (; i + 1 < size; ++i) {
    if (data[i] == kMarker && data[i + 1] == second) {
      scan_ = i;
      return i;
    }
  }
#else
  while (i + 1 < size) {
    const void* hit = std::memchr(data + i, kMarker, size - 1 - i);
    if (hit == nullptr) {
      i = size - 1;
      break;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data);
    if (data[at + 1] == second) {
      scan_ = at;
      return at;
    }
    i = at + 1;  // FF FF D9: the second FF may begin the marker
  }
#endif
  scan_ = std::max(scan_, i);
  return kNone;
}

std::optional<std::span<const std::uint8_t>> JpegCutter::next_frame() {
  if (start_ == kNone) {
    const std::size_t at = find_marker(kStartOfImage);
    if (at == kNone) {
      // Nothing scanned so far can belong to an image: let it go.
      head_ = scan_;
      return std::nullopt;
    }
    start_ = at;
    head_ = at;
    scan_ = at + 2;
  }
  const std::size_t end = find_marker(kEndOfImage);
  if (end == kNone) {
    const std::size_t held = buf_.size() - start_;
    if (held > max_frame_bytes_) {
      const std::size_t keep = buf_.back() == kMarker ? 1 : 0;
      ++overflow_count_;
      overflow_bytes_ += held - keep;
      head_ = buf_.size() - keep;
      scan_ = head_;
      start_ = kNone;
    }
    return std::nullopt;
  }
  const std::span<const std::uint8_t> frame(buf_.data() + start_, end + 2 - start_);
  head_ = end + 2;
  scan_ = head_;
  start_ = kNone;
  return frame;
}

}  // namespace velquora::stream
