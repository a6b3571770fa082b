// The frame decoder against any bytes: whatever the phone sends, the
// decoder's header checks and size bounds hold, its watcher hears of a
// frame in order, a failure leaves no picture, and a frame decodes the same
// whatever frame came before it.
//
// Input: the frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "imaging/jpeg_decode.h"
#include "imaging/rgb_image.h"

namespace {

using velquora::imaging::DecodeProgress;
using velquora::imaging::DecodeStatus;
using velquora::imaging::frame_size_allowed;
using velquora::imaging::JpegDecoder;
using velquora::imaging::RgbImage;

void check(bool ok) {
  if (!ok) std::abort();
}

// Checks the order of what the decoder tells: the size once, then rows
// that only grow and never pass the height.
struct Watcher final : DecodeProgress {
  int starts = 0;
  int rows = 0;
  int height = 0;
  bool started(const RgbImage& out) override {
    check(++starts == 1);
    check(frame_size_allowed(out.width, out.height));
    check(out.pixels.size() == out.stride() * static_cast<std::size_t>(out.height));
    height = out.height;
    return true;
  }
  void rows_done(int r) override {
    check(starts == 1);
    check(r > rows && r <= height);
    rows = r;
  }
};

JpegDecoder& decoder() {
  static JpegDecoder d;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  Watcher watcher;
  RgbImage out;
  const DecodeStatus status = decoder().decode(frame, out, &watcher);
  check(status != DecodeStatus::stopped);
  if (status != DecodeStatus::decoded) {
    check(out.empty() && out.pixels.empty());
    return 0;
  }
  check(watcher.starts == 1 && watcher.rows == out.height);
  check(frame_size_allowed(out.width, out.height));
  check(out.pixels.size() == out.stride() * static_cast<std::size_t>(out.height));
  // After a frame of its own kind: the same picture, without the watcher.
  RgbImage again;
  check(decoder().decode(frame, again) == DecodeStatus::decoded);
  check(again == out);
  return 0;
}
