#include "stream/jpeg_decode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace velquora::stream {

namespace {

// A row no decoder output will match by chance, written over the last row
// before decoding (see decode()).
void mark_row(std::uint8_t* row, std::size_t n) noexcept {
  std::uint32_t x = 0x9E3779B9u;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    row[i] = static_cast<std::uint8_t>(x >> 24);
  }
}

bool row_still_marked(const std::uint8_t* row, std::size_t n) {
  std::vector<std::uint8_t> mark(n);
  mark_row(mark.data(), n);
  return std::equal(mark.begin(), mark.end(), row);
}

// Sized for exactly bytes; a buffer much larger than needed (after one huge
// frame) is given back rather than kept for the rest of the stream.
void size_buffer(std::vector<std::uint8_t>& pixels, std::size_t bytes) {
  if (pixels.capacity() / 2 > bytes) std::vector<std::uint8_t>().swap(pixels);
  pixels.resize(bytes);
}

}  // namespace

JpegDecoder::JpegDecoder() : handle_(tjInitDecompress()) {
  if (!handle_) throw std::runtime_error("JPEG decoder unavailable");
}

JpegDecoder::~JpegDecoder() { tjDestroy(static_cast<tjhandle>(handle_)); }

void JpegDecoder::renew() {
  tjhandle fresh = tjInitDecompress();
  if (!fresh) throw std::runtime_error("JPEG decoder unavailable");
  tjDestroy(static_cast<tjhandle>(handle_));
  handle_ = fresh;
}

DecodeStatus JpegDecoder::decode(std::span<const std::uint8_t> jpeg, RgbImage& out) {
  out.width = out.height = 0;
  out.pixels.clear();
  if (jpeg.empty()) return DecodeStatus::undecodable;
  const auto handle = static_cast<tjhandle>(handle_);
  const auto size = static_cast<unsigned long>(jpeg.size());

  // Only the headers up to the first scan are read here. The call's result
  // is not what decides: it fails for a warning, and libjpeg-turbo 2.x also
  // fails for chroma sampling it has no name for, after reading the size,
  // though its decoder takes such frames. A size read means the header is
  // whole; a tables-only stream leaves it unset and succeeds.
  int width = 0, height = 0, sampling = 0, colour_space = 0;
  const int header = tjDecompressHeader3(handle, jpeg.data(), size, &width, &height, &sampling, &colour_space);
  if (width <= 0 || height <= 0) {
    // A fatal error inside the header leaves the decompressor half way
    // through it, and every later frame would fail ("two SOI markers"):
    // start afresh.
    if (header != 0) renew();
    return DecodeStatus::undecodable;
  }
  if (!frame_size_allowed(width, height)) return DecodeStatus::too_large;

  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  size_buffer(out.pixels, stride * static_cast<std::size_t>(height));
  std::uint8_t* last_row = out.pixels.data() + stride * static_cast<std::size_t>(height - 1);
  mark_row(last_row, stride);

  // The exact size asks for no scaling. The scan limit stops a progressive
  // frame built to take seconds of work.
  const int rc = tjDecompress2(handle, jpeg.data(), size, out.pixels.data(), width, static_cast<int>(stride), height,
                               TJPF_RGB, TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS);
  if (rc != 0) {
    // A warning leaves a whole picture. The library keeps reporting a
    // warning when a fatal error follows one, so rows are checked: they are
    // written top to bottom, and a failure before the end leaves the last
    // one as marked.
    if (tjGetErrorCode(handle) != TJERR_WARNING || row_still_marked(last_row, stride)) {
      out.pixels.clear();
      return DecodeStatus::undecodable;
    }
  }
  out.width = width;
  out.height = height;
  return DecodeStatus::decoded;
}

}  // namespace velquora::stream
