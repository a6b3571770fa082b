// Baseline JPEG coefficients to RGB pixels, the same bytes as libjpeg's
// accurate inverse DCT, smooth chroma upsampling and colour conversion.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velquora::stream {

enum class PixelPath { fastest, portable };

void idct_islow_blocks(const std::int16_t* coef, int blocks, const std::uint16_t* quant, std::uint8_t* out,
                       std::size_t stride, PixelPath path = PixelPath::fastest) noexcept;
void fancy_upsample_h2v2_row(const std::uint8_t* nearest, const std::uint8_t* next, int in_width, std::uint8_t* out,
                             PixelPath path = PixelPath::fastest) noexcept;
void ycc_to_rgb_row(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int width,
                    std::uint8_t* rgb, PixelPath path = PixelPath::fastest) noexcept;

}  // namespace velquora::stream
