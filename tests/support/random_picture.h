// Pictures of random noise for the resampler and frame tests: every pixel
// differs from its neighbours, so a pixel taken from the wrong place shows.
#pragma once

#include <cstdint>
#include <random>

#include "imaging/rgb_image.h"

namespace velquora::testing {

// The same seed gives the same picture.
inline imaging::RgbImage random_picture(int w, int h, unsigned seed) {
  imaging::RgbImage m(w, h);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& v : m.pixels) v = static_cast<std::uint8_t>(byte(rng));
  return m;
}

}  // namespace velquora::testing
