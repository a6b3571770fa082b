// An 8-bit RGB picture with packed rows: what a decoded frame is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velquora::imaging {

// Pixels row after row, 3 bytes each (red, green, blue), width * 3 bytes per
// row with no padding. Empty while width or height is 0.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  RgbImage() = default;
  // A black picture of the given size.
  RgbImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3) {}

  bool empty() const noexcept { return width <= 0 || height <= 0; }
  std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * 3; }
  std::uint8_t* row(int y) noexcept { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
  const std::uint8_t* row(int y) const noexcept { return pixels.data() + static_cast<std::size_t>(y) * stride(); }

  bool operator==(const RgbImage&) const = default;
};

}  // namespace velquora::imaging
