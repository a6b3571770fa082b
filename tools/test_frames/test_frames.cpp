#include "test_frames.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace velquora::test_frames {

namespace {

// Counter blocks: one band near the top, bits from the left, most
// significant first, framed by a white block on each side so a reader can
// tell a pattern frame from anything else.
constexpr double kBandTop = 0.02;
constexpr double kBandBottom = 0.06;
constexpr double kBandLeft = 0.04;
constexpr double kBandRight = 0.96;
constexpr int kBandCells = kCounterBits + 2;

cv::Rect counter_cell(int cols, int rows, int cell) {
  const double cell_w = (kBandRight - kBandLeft) / kBandCells;
  const int x0 = static_cast<int>(cols * (kBandLeft + cell * cell_w));
  const int x1 = static_cast<int>(cols * (kBandLeft + (cell + 1) * cell_w));
  const int y0 = static_cast<int>(rows * kBandTop);
  const int y1 = static_cast<int>(rows * kBandBottom);
  return {x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0)};
}

bool cell_bit(int index, int cell) {
  if (cell == 0 || cell == kBandCells - 1) return true;
  return ((index >> (kCounterBits - cell)) & 1) != 0;
}

}  // namespace

cv::Mat render_pattern(Resolution size, int index) {
  if (size.width < 16 || size.height < 16) throw std::invalid_argument("test pattern too small");
  cv::Mat img(size.height, size.width, CV_8UC3);
  const int w = size.width, h = size.height;
  const int drift = index * 3;
  for (int y = 0; y < h; ++y) {
    auto* p = img.ptr<std::uint8_t>(y);
    const int gy = y * 255 / (h - 1);
    for (int x = 0; x < w; ++x) {
      const int gx = x * 255 / (w - 1);
      p[3 * x + 0] = static_cast<std::uint8_t>((gx + drift) & 0xFF);
      p[3 * x + 1] = static_cast<std::uint8_t>((gy + drift / 2) & 0xFF);
      p[3 * x + 2] = static_cast<std::uint8_t>(255 - ((gx + gy) >> 1));
    }
  }

  // A bar sweeping across, one full pass every 60 frames.
  const int bar_w = std::max(4, w / 12);
  const int bar_x = (index % 60) * (w - bar_w) / 59;
  cv::rectangle(img, cv::Rect(bar_x, h / 8, bar_w, h * 3 / 4), cv::Scalar(40, 200, 255),
                cv::FILLED);

  // 1-pixel black and white columns, then rows.
  const cv::Rect stripes_v(w / 10, h / 4, w * 8 / 10, h / 10);
  const cv::Rect stripes_h(w / 10, h * 2 / 5, w * 8 / 10, h / 10);
  for (int y = stripes_v.y; y < stripes_v.y + stripes_v.height; ++y) {
    auto* p = img.ptr<std::uint8_t>(y);
    for (int x = stripes_v.x; x < stripes_v.x + stripes_v.width; ++x) {
      const std::uint8_t v = (x & 1) ? 255 : 0;
      p[3 * x] = p[3 * x + 1] = p[3 * x + 2] = v;
    }
  }
  for (int y = stripes_h.y; y < stripes_h.y + stripes_h.height; ++y) {
    auto* p = img.ptr<std::uint8_t>(y);
    const std::uint8_t v = (y & 1) ? 255 : 0;
    for (int x = stripes_h.x; x < stripes_h.x + stripes_h.width; ++x)
      p[3 * x] = p[3 * x + 1] = p[3 * x + 2] = v;
  }

  // Text-like lines: dashes of 1-pixel strokes on white, shifting per frame.
  const cv::Rect text(w / 10, h * 11 / 20, w * 8 / 10, h / 5);
  img(text).setTo(cv::Scalar(255, 255, 255));
  for (int line = 0; line * 12 + 9 < text.height; ++line) {
    const int base = text.y + line * 12;
    for (int x = text.x; x < text.x + text.width; ++x) {
      const int glyph = (x - text.x + index + line * 7) / 6;
      const int col = (x - text.x) % 6;
      if (col == 5 || ((glyph * 2654435761u) >> 29) == 0) continue;  // gaps between words
      const unsigned shape = (glyph * 40503u + static_cast<unsigned>(col) * 97u) >> 7;
      for (int r = 0; r < 9; ++r) {
        if (((shape >> (r % 8)) & 1) == 0 && r != 8 && col != 0) continue;
        auto* p = img.ptr<std::uint8_t>(base + r) + 3 * x;
        p[0] = p[1] = p[2] = 20;
      }
    }
  }

  for (int cell = 0; cell < kBandCells; ++cell) {
    const std::uint8_t v = cell_bit(index, cell) ? 255 : 0;
    img(counter_cell(w, h, cell)).setTo(cv::Scalar(v, v, v));
  }
  return img;
}

std::optional<int> read_counter(const cv::Mat& bgr) {
  if (bgr.type() != CV_8UC3 || bgr.cols < kBandCells * 2 || bgr.rows < 20) return std::nullopt;
  int value = 0;
  for (int cell = 0; cell < kBandCells; ++cell) {
    const cv::Rect r = counter_cell(bgr.cols, bgr.rows, cell);
    // The middle of a cell, clear of ringing at its edges.
    const cv::Rect core(r.x + r.width / 4, r.y + r.height / 4, std::max(1, r.width / 2),
                        std::max(1, r.height / 2));
    const cv::Scalar mean = cv::mean(bgr(core));
    const double grey = (mean[0] + mean[1] + mean[2]) / 3.0;
    if (grey > 60.0 && grey < 195.0) return std::nullopt;
    const bool bit = grey >= 128.0;
    if (cell == 0 || cell == kBandCells - 1) {
      if (!bit) return std::nullopt;
    } else {
      value = (value << 1) | (bit ? 1 : 0);
    }
  }
  return value;
}

Bytes encode_jpeg(const cv::Mat& bgr, int quality) {
  Bytes out;
  if (!cv::imencode(".jpg", bgr, out, {cv::IMWRITE_JPEG_QUALITY, quality}))
    throw std::runtime_error("JPEG encoding failed");
  return out;
}

std::vector<Bytes> make_jpeg_frames(Resolution size, int count, int first_index, int quality) {
  std::vector<Bytes> frames;
  frames.reserve(static_cast<std::size_t>(std::max(0, count)));
  for (int i = 0; i < count; ++i)
    frames.push_back(encode_jpeg(render_pattern(size, first_index + i), quality));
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
  for (const auto& j : jpegs) total += j.size() + 96 + boundary.size();
  Bytes out;
  out.reserve(total);
  for (const auto& j : jpegs) append_part(out, j, boundary);
  return out;
}

Bytes damage_frame(std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 6 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[jpeg.size() - 2] != 0xFF ||
      jpeg[jpeg.size() - 1] != 0xD9)
    throw std::invalid_argument("not a single JPEG image");
  Bytes out(jpeg.begin(), jpeg.end());
  // Keep FF D8 FF so the data still looks like a JPEG to a format sniffer;
  // without any segment before the end marker the decoder finds no image.
  std::fill(out.begin() + 3, out.end() - 2, std::uint8_t{0x00});
  return out;
}

Bytes stray_end_marker() { return {'x', 0xFF, 0xD9, 'y', '\r', '\n'}; }

}  // namespace velquora::test_frames
