// Turns one frame of the screen stream into RGB pixels. Every frame is bytes
// the phone chose: they reach a JPEG decoder and nothing else, and their
// claimed size is checked before a single pixel is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "imaging/rgb_image.h"

namespace velquora::imaging {

// No phone screen is larger; a frame that claims more is refused unread.
inline constexpr int kMaxFrameSide = 8192;
inline constexpr long long kMaxFramePixels = 40'000'000;

constexpr bool frame_size_allowed(int width, int height) noexcept {
  return width >= 1 && height >= 1 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
         static_cast<long long>(width) * height <= kMaxFramePixels;
}

enum class DecodeStatus {
  decoded,      // the picture is in the image
  undecodable,  // not a JPEG image, or one that fails to decode
  too_large,    // its header claims more than frame_size_allowed permits
  stopped,      // DecodeProgress::started asked to stop
};

// Told about a frame while it decodes, so that work on its rows can start
// before the last one is out. Calls come from the decoding thread.
class DecodeProgress {
 public:
  virtual ~DecodeProgress() = default;
  // The frame's size is known and allowed and `out` is sized for it; no row
  // is written yet. False stops the decode (DecodeStatus::stopped).
  virtual bool started(const RgbImage& out) = 0;
  // Rows [0, rows) of `out` are written and stay as they are; rows grow
  // with every call and reach the height when the decode succeeds. A frame
  // may still fail after any of these calls.
  virtual void rows_done(int rows) = 0;
};

// Decodes at full size, with libjpeg's accurate inverse DCT and smooth
// chroma upsampling, straight into RGB, row by row on the calling thread.
// Each frame gets a fresh decompressor, so that none is read with the tables
// of the one before.
// Decoder warnings (damaged entropy data, a truncated scan) do not stop a
// frame: it decodes as far as the data go, like any JPEG viewer shows it.
// Nothing is printed and nothing is written anywhere.
//
// Not thread-safe: one decoder per thread.
class JpegDecoder {
 public:
  // Throws std::runtime_error when no decompressor can be made.
  JpegDecoder();
  ~JpegDecoder();
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  // Decodes jpeg into out, whose buffer is reused when the size repeats.
  // Unless the result is decoded, out is left empty (0 x 0). progress, when
  // given, hears of the frame as it goes; what it throws passes through,
  // with out left empty.
  DecodeStatus decode(std::span<const std::uint8_t> jpeg, RgbImage& out, DecodeProgress* progress = nullptr);

  // The library's objects (in the source).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velquora::imaging
