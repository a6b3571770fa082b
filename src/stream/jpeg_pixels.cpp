#include "stream/jpeg_pixels.h"

#include <algorithm>

namespace velquora::stream {
namespace {
using u32 = std::uint32_t;
inline std::int32_t sra(u32 v, int n) { return static_cast<std::int32_t>(v) >> n; }
inline std::uint8_t clamp8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

template <int Shift>
void butterfly(const u32* in, std::int32_t* out) {
  u32 z2 = in[2], z3 = in[6];
  u32 z1 = (z2 + z3) * 4433u;
  u32 tmp2 = z1 + z3 * static_cast<u32>(-15137);
  u32 tmp3 = z1 + z2 * 6270u;
  u32 tmp0 = (in[0] + in[4]) << 13;
  u32 tmp1 = (in[0] - in[4]) << 13;
  u32 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
  u32 t0 = in[7], t1 = in[5], t2 = in[3], t3 = in[1];
  z1 = t0 + t3; z2 = t1 + t2; z3 = t0 + t2; u32 z4 = t1 + t3;
  u32 z5 = (z3 + z4) * 9633u;
  t0 *= 2446u; t1 *= 16819u; t2 *= 25172u; t3 *= 12299u;
  z1 *= static_cast<u32>(-7373); z2 *= static_cast<u32>(-20995); z3 *= static_cast<u32>(-16069); z4 *= static_cast<u32>(-3196);
  z3 += z5; z4 += z5;
  t0 += z1 + z3; t1 += z2 + z4; t2 += z2 + z3; t3 += z1 + z4;
  constexpr u32 round = 1u << (Shift - 1);
  out[0] = sra(tmp10 + t3 + round, Shift); out[7] = sra(tmp10 - t3 + round, Shift);
  out[1] = sra(tmp11 + t2 + round, Shift); out[6] = sra(tmp11 - t2 + round, Shift);
  out[2] = sra(tmp12 + t1 + round, Shift); out[5] = sra(tmp12 - t1 + round, Shift);
  out[3] = sra(tmp13 + t0 + round, Shift); out[4] = sra(tmp13 - t0 + round, Shift);
}
}  // namespace

void idct_islow_blocks(const std::int16_t* coef, int blocks, const std::uint16_t* quant, std::uint8_t* out,
                       std::size_t stride, PixelPath) noexcept {
  for (int b = 0; b < blocks; ++b) {
    const std::int16_t* in = coef + 64 * b;
    std::int32_t ws[64];
    for (int c = 0; c < 8; ++c) {
      u32 col[8];
      std::int32_t res[8];
      for (int r = 0; r < 8; ++r) col[r] = static_cast<u32>(static_cast<std::int32_t>(in[8 * r + c]) * quant[8 * r + c]);
      butterfly<11>(col, res);
      for (int r = 0; r < 8; ++r) ws[8 * r + c] = res[r];
    }
    for (int r = 0; r < 8; ++r) {
      u32 row[8];
      std::int32_t res[8];
      for (int c = 0; c < 8; ++c) row[c] = static_cast<u32>(ws[8 * r + c]);
      butterfly<18>(row, res);
      std::uint8_t* o = out + r * stride + 8 * b;
      for (int c = 0; c < 8; ++c) o[c] = clamp8(res[c] + 128);
    }
  }
}

void fancy_upsample_h2v2_row(const std::uint8_t* nearest, const std::uint8_t* next, int n, std::uint8_t* out,
                             PixelPath) noexcept {
  auto cs = [&](int i) { return nearest[i] * 3 + next[i]; };
  int this_sum = cs(0), next_sum = cs(1), last_sum = 0;
  out[0] = static_cast<std::uint8_t>((this_sum * 4 + 8) >> 4);
  out[1] = static_cast<std::uint8_t>((this_sum * 3 + next_sum + 7) >> 4);
  last_sum = this_sum; this_sum = next_sum;
  for (int i = 1; i < n - 1; ++i) {
    next_sum = cs(i + 1);
    out[2 * i] = static_cast<std::uint8_t>((this_sum * 3 + last_sum + 8) >> 4);
    out[2 * i + 1] = static_cast<std::uint8_t>((this_sum * 3 + next_sum + 7) >> 4);
    last_sum = this_sum; this_sum = next_sum;
  }
  out[2 * n - 2] = static_cast<std::uint8_t>((this_sum * 3 + last_sum + 8) >> 4);
  out[2 * n - 1] = static_cast<std::uint8_t>((this_sum * 4 + 7) >> 4);
}

void ycc_to_rgb_row(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int width,
                    std::uint8_t* rgb, PixelPath) noexcept {
  for (int i = 0; i < width; ++i) {
    const int Y = y[i], xb = cb[i] - 128, xr = cr[i] - 128;
    rgb[3 * i] = clamp8(Y + ((91881 * xr + 32768) >> 16));
    rgb[3 * i + 1] = clamp8(Y + ((-22554 * xb + 32768 - 46802 * xr) >> 16));
    rgb[3 * i + 2] = clamp8(Y + ((116130 * xb + 32768) >> 16));
  }
}

}  // namespace velquora::stream
