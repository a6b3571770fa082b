// The pixel half of baseline JPEG decoding, apart from the Huffman half:
// quantized DCT coefficients (as libjpeg keeps them after reading the
// entropy-coded data) to samples, chroma upsampling and colour conversion.
// Each kernel gives byte for byte what libjpeg-turbo gives with its default
// settings (accurate integer IDCT, fancy upsampling, RGB output), so that
// this work can run on other threads than the decoding one without the
// picture changing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velquora::stream {

// Every path does the same integer arithmetic and gives the same bytes.
enum class PixelPath {
  fastest,   // AVX2 where the CPU has it, else portable
  portable,  // plain C++
};

// The kernels `path` runs on this CPU: "avx2" or "portable".
const char* pixel_path_name(PixelPath path) noexcept;

// `blocks` 8x8 blocks side by side (block b's 64 coefficients in row-major
// order at coef + 64 * b), dequantized by quant (64 steps, row-major) and
// inverse transformed by libjpeg's accurate integer method. Writes 8 rows of
// 8 * blocks samples, rows `stride` bytes apart, from out on. Absurd
// coefficients give unspecified samples, nothing worse.
void idct_islow_blocks(const std::int16_t* coef, int blocks, const std::uint16_t* quant, std::uint8_t* out,
                       std::size_t stride, PixelPath path = PixelPath::fastest) noexcept;

// One output row of libjpeg's "fancy" 2x2 chroma upsampling (a triangle
// filter): `nearest` is the chroma row nearest to the output row, `next` the
// next-nearest (the row above for the upper row of an output pair, the row
// below for the lower one). Reads in_width (at least 1) samples of each and
// writes 2 * in_width samples.
void fancy_upsample_h2v2_row(const std::uint8_t* nearest, const std::uint8_t* next, int in_width, std::uint8_t* out,
                             PixelPath path = PixelPath::fastest) noexcept;

// libjpeg's YCbCr to RGB for `width` pixels, written as interleaved R, G, B.
void ycc_to_rgb_row(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int width,
                    std::uint8_t* rgb, PixelPath path = PixelPath::fastest) noexcept;

}  // namespace velquora::stream
