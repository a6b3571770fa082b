/*
 * Draws a moving synthetic test pattern into an RgbImage and stamps the frame index into it as a
 * band of black and white cells. read_counter reads that index back from a decoded frame at any
 * scale. Both sides find the band through counter_cell, so the band constants fix where the reader
 * samples. Frames are encoded with TurboJPEG, wrapped as multipart parts, and turned into broken
 * variants. with_claimed_size depends on frame_header_at walking the marker segments to find the
 * size fields it overwrites.
 */
#include "test_frames.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace velquora::test_frames {

namespace {

// Counter blocks: one band near the top, bits from the left, most
// significant first, framed by a white block on each side so a reader can
// tell a pattern frame from anything else.
constexpr double kBandTop = 0.02;
constexpr double kBandBottom = 0.06;
constexpr double kBandLeft = 0.04;
constexpr double kBandRight = 0.96;
// 16 bit cells plus a white framing cell at each end gives 18 cells: cell 0 and cell 17 are the
// frame, and cells 1 to 16 hold the bits.
constexpr int kBandCells = kCounterBits + 2;

struct Rect {
  int x, y, width, height;
};

// Geometry is a fraction of the image, so the same cell is found after scaling. For 1080x2400,
// cell_w is 0.92/18 ≈ 0.0511, so cell 0 spans x 43 to 98 (width 55) and y 48 to 144 (height 96);
// max(1, …) keeps a cell from being empty on tiny images.
Rect counter_cell(int cols, int rows, int cell) {
  const double cell_w = (kBandRight - kBandLeft) / kBandCells;
  const int x0 = static_cast<int>(cols * (kBandLeft + cell * cell_w));
  const int x1 = static_cast<int>(cols * (kBandLeft + (cell + 1) * cell_w));
  const int y0 = static_cast<int>(rows * kBandTop);
  const int y1 = static_cast<int>(rows * kBandBottom);
  return {x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0)};
}

// Cell 1 takes bit 15 and cell 16 takes bit 0. For index 5 (binary 101), cells 14 and 16 are white
// and cell 15 is black; bits above 15 are not shown.
bool cell_bit(int index, int cell) {
  if (cell == 0 || cell == kBandCells - 1) return true;
  return ((index >> (kCounterBits - cell)) & 1) != 0;
}

// Does no clipping, so the rectangle must lie inside the image.
void fill(RgbImage& img, const Rect& r, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  for (int y = r.y; y < r.y + r.height; ++y) {
    std::uint8_t* p = img.row(y) + 3 * static_cast<std::size_t>(r.x);
    for (int x = 0; x < r.width; ++x, p += 3) {
      p[0] = red;
      p[1] = green;
      p[2] = blue;
    }
  }
}

// Owns a TurboJPEG handle: it throws when the handle is null, and copying is deleted so tjDestroy
// runs exactly once.
struct TjHandle {
  explicit TjHandle(tjhandle h) : handle(h) {
    if (!handle) throw std::runtime_error("TurboJPEG unavailable");
  }
  ~TjHandle() { tjDestroy(handle); }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  tjhandle handle;
};

}  // namespace

RgbImage render_pattern(Resolution size, int index) {
  // The minimum also keeps the w - 1 and h - 1 divisors below nonzero.
  if (size.width < 16 || size.height < 16) throw std::invalid_argument("test pattern too small");
  RgbImage img(size.width, size.height);
  const int w = size.width, h = size.height;
  // Blue shifts 3 levels per frame and green 1.5, each wrapping modulo 256 through & 0xFF.
  const int drift = index * 3;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.row(y);
    const int gy = y * 255 / (h - 1);
    for (int x = 0; x < w; ++x) {
      const int gx = x * 255 / (w - 1);
      p[3 * x + 0] = static_cast<std::uint8_t>(255 - ((gx + gy) >> 1));
      p[3 * x + 1] = static_cast<std::uint8_t>((gy + drift / 2) & 0xFF);
      p[3 * x + 2] = static_cast<std::uint8_t>((gx + drift) & 0xFF);
    }
  }

  // A bar sweeping across, one full pass every 60 frames.
  const int bar_w = std::max(4, w / 12);
  // Moves from x = 0 at index % 60 == 0 to w - bar_w at 59; with w = 1080, bar_w is 90 and frame
  // 59 puts the bar at 990.
  const int bar_x = (index % 60) * (w - bar_w) / 59;
  fill(img, {bar_x, h / 8, bar_w, h * 3 / 4}, 255, 200, 40);

  // 1-pixel black and white columns, then rows.
  const Rect stripes_v{w / 10, h / 4, w * 8 / 10, h / 10};
  const Rect stripes_h{w / 10, h * 2 / 5, w * 8 / 10, h / 10};
  for (int y = stripes_v.y; y < stripes_v.y + stripes_v.height; ++y) {
    std::uint8_t* p = img.row(y);
    for (int x = stripes_v.x; x < stripes_v.x + stripes_v.width; ++x) {
      // Odd columns are white and even ones black, giving the highest horizontal frequency.
      const std::uint8_t v = (x & 1) ? 255 : 0;
      p[3 * x] = p[3 * x + 1] = p[3 * x + 2] = v;
    }
  }
  for (int y = stripes_h.y; y < stripes_h.y + stripes_h.height; ++y) {
    const std::uint8_t v = (y & 1) ? 255 : 0;
    fill(img, {stripes_h.x, y, stripes_h.width, 1}, v, v, v);
  }

  // Text-like lines: dashes of 1-pixel strokes on white, shifting per frame.
  const Rect text{w / 10, h * 11 / 20, w * 8 / 10, h / 5};
  fill(img, text, 255, 255, 255);
  // Each line is 12 rows with 9 drawn; a line is added only while its 9 rows fit. For h = 2400 the
  // text height is 480, giving 40 lines (39*12+9 = 477).
  for (int line = 0; line * 12 + 9 < text.height; ++line) {
    const int base = text.y + line * 12;
    for (int x = text.x; x < text.x + text.width; ++x) {
      // Glyphs are 6 columns wide. Adding index slides the dashes one pixel per frame, and line*7
      // staggers the lines.
      const int glyph = (x - text.x + index + line * 7) / 6;
      const int col = (x - text.x) % 6;
      // Column 5 is spacing. A glyph whose hashed top three bits are zero is left blank, which
      // makes gaps between words.
      if (col == 5 || ((glyph * 2654435761u) >> 29) == 0) continue;  // gaps between words
      const unsigned shape = (glyph * 40503u + static_cast<unsigned>(col) * 97u) >> 7;
      for (int r = 0; r < 9; ++r) {
        // Row 8 (the baseline) and column 0 are always inked; the other rows follow one bit of
        // shape each.
        if (((shape >> (r % 8)) & 1) == 0 && r != 8 && col != 0) continue;
        std::uint8_t* p = img.row(base + r) + 3 * x;
        p[0] = p[1] = p[2] = 20;
      }
    }
  }

  // The counter band is drawn last, so the bar and the gradient never cover it.
  for (int cell = 0; cell < kBandCells; ++cell) {
    const std::uint8_t v = cell_bit(index, cell) ? 255 : 0;
    fill(img, counter_cell(w, h, cell), v, v, v);
  }
  return img;
}

std::optional<int> read_counter(std::span<const std::uint8_t> rgb, int width, int height) {
  // Rejects frames too small to hold the band, and buffers shorter than height packed rows.
  if (width < kBandCells * 2 || height < 20) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  if (rgb.size() < stride * static_cast<std::size_t>(height)) return std::nullopt;
  int value = 0;
  for (int cell = 0; cell < kBandCells; ++cell) {
    const Rect r = counter_cell(width, height, cell);
    // The middle of a cell, clear of ringing at its edges.
    const Rect core{r.x + r.width / 4, r.y + r.height / 4, std::max(1, r.width / 2), std::max(1, r.height / 2)};
    double sum = 0;
    for (int y = core.y; y < core.y + core.height; ++y) {
      const std::uint8_t* p = rgb.data() + static_cast<std::size_t>(y) * stride + 3 * static_cast<std::size_t>(core.x);
      for (int i = 0; i < core.width * 3; ++i) sum += p[i];
    }
    const double grey = sum / (3.0 * core.width * core.height);
    // An average between 60 and 195 is neither black nor white, so the frame is taken as not a
    // pattern frame.
    if (grey > 60.0 && grey < 195.0) return std::nullopt;
    const bool bit = grey >= 128.0;
    // Both framing cells must read white.
    if (cell == 0 || cell == kBandCells - 1) {
      if (!bit) return std::nullopt;
    } else {
      // Shifts bits in most significant first, matching cell_bit, so the result is 0 to 65535.
      value = (value << 1) | (bit ? 1 : 0);
    }
  }
  return value;
}

std::optional<int> read_counter(const RgbImage& image) {
  return read_counter(image.pixels, image.width, image.height);
}

Bytes encode_jpeg(const RgbImage& image, int quality, Sampling sampling) {
  if (image.empty() || image.pixels.size() < image.stride() * static_cast<std::size_t>(image.height))
    throw std::invalid_argument("nothing to encode");
  TjHandle tj(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc =
      tjCompress2(tj.handle, image.pixels.data(), image.width, static_cast<int>(image.stride()), image.height, TJPF_RGB,
                  &out, &size, sampling == Sampling::s444 ? TJSAMP_444 : TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  // Takes ownership before the error check, so the TurboJPEG buffer is freed on the throwing path
  // too.
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(out, tjFree);
  if (rc != 0 || !out) throw std::runtime_error("JPEG encoding failed");
  return Bytes(out, out + size);
}

std::vector<Bytes> make_jpeg_frames(Resolution size, int count, int first_index, int quality) {
  std::vector<Bytes> frames;
  // A count of zero or less yields an empty vector.
  frames.reserve(static_cast<std::size_t>(std::max(0, count)));
  for (int i = 0; i < count; ++i) frames.push_back(encode_jpeg(render_pattern(size, first_index + i), quality));
  return frames;
}

void append_part(Bytes& out, std::span<const std::uint8_t> jpeg, std::string_view boundary) {
  std::string head = "--";
  head += boundary;
  head += "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  head += std::to_string(jpeg.size());
  head += "\r\n\r\n";
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  out.push_back('\r');
  out.push_back('\n');
}

Bytes multipart_body(const std::vector<Bytes>& jpegs, std::string_view boundary) {
  std::size_t total = 0;
  // Only a reservation estimate: the part size plus a fixed allowance for the header text and
  // CRLFs.
  for (const auto& j : jpegs) total += j.size() + 96 + boundary.size();
  Bytes out;
  out.reserve(total);
  for (const auto& j : jpegs) append_part(out, j, boundary);
  return out;
}

Bytes damage_frame(std::span<const std::uint8_t> jpeg) {
  // Requires the start-of-image marker FF D8 first and the end-of-image marker FF D9 last.
  if (jpeg.size() < 6 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
      jpeg[jpeg.size() - 1] != 0xD9)
    throw std::invalid_argument("not a single JPEG image");
  Bytes out(jpeg.begin(), jpeg.end());
  // Keep FF D8 FF so the data still looks like a JPEG to a format sniffer;
  // without any segment before the end marker the decoder finds no image.
  std::fill(out.begin() + 3, out.end() - 2, std::uint8_t{0x00});
  return out;
}

Bytes stray_end_marker() {
  // A lone FF D9 with noise around it, ending in CRLF.
  return {'x', 0xFF, 0xD9, 'y', '\r', '\n'};
}

std::optional<std::size_t> frame_header_at(std::span<const std::uint8_t> jpeg) {
  // Starts just past the FF D8 start marker.
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (jpeg[at] != 0xFF) return std::nullopt;
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // SOF0 to SOF15 except C4, C8 and CC, which share that range but are not frame headers.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return at;
    // A frame header must come before the scan, so reaching start-of-scan or end-of-image means
    // there is none.
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;
    // The big-endian length counts its own two bytes but not the marker, so an APP0 of length 16
    // advances at by 18.
    at += 2 + (static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  }
  return std::nullopt;
}

Bytes with_claimed_size(std::span<const std::uint8_t> jpeg, int width, int height) {
  // The header fields are 16 bits wide.
  if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF) throw std::invalid_argument("size out of range");
  const auto sof = frame_header_at(jpeg);
  // The width bytes end at offset 8 from the marker.
  if (!sof || *sof + 9 > jpeg.size()) throw std::invalid_argument("no frame header");
  Bytes out(jpeg.begin(), jpeg.end());
  // FF Cn, length (2), precision (1), height (2), width (2).
  out[*sof + 5] = static_cast<std::uint8_t>(height >> 8);
  out[*sof + 6] = static_cast<std::uint8_t>(height);
  out[*sof + 7] = static_cast<std::uint8_t>(width >> 8);
  out[*sof + 8] = static_cast<std::uint8_t>(width);
  return out;
}

Bytes foreign_format_frame(std::string_view magic, std::size_t offset) {
  // For "DICM" at 128 this is 196 zero-filled bytes; with FF D9 appended the frame is 198 bytes.
  Bytes out(offset + magic.size() + 64, 0x00);
  out[0] = 0xFF;
  out[1] = 0xD8;
  std::copy(magic.begin(), magic.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

Bytes truncated_frame(std::span<const std::uint8_t> jpeg, std::size_t keep) {
  // keep is clamped to the input length. If keep covers the whole JPEG, the result ends with two
  // end markers; keep = 100 gives 102 bytes.
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(std::min(keep, jpeg.size())));
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace velquora::test_frames
