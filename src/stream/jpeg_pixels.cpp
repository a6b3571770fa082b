/*
 * Turns JPEG coefficient blocks into 8-bit samples, upsamples chroma rows 2x2 with a triangle
 * filter, and converts YCbCr rows to interleaved RGB. Each job has a portable scalar kernel and an
 * AVX2 kernel that do the same fixed-point steps, with 32-bit wrap-around in both, so the bytes
 * match. The three exported functions pick a kernel on every call through use_avx2. The IDCT runs
 * a column pass and then a row pass of one butterfly, each with its own descale shift, and skips
 * the transform for blocks with no AC terms. The vector kernels hand short rows to the portable
 * ones and finish long rows with an overlapping last group.
 */
#include "stream/jpeg_pixels.h"

#include <algorithm>

// AVX2 code is compiled for its own functions only and chosen at run time,
// so the program still runs on CPUs without it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELQUORA_JPEG_PIXELS_AVX2 1
#endif

namespace velquora::stream {

namespace {

// ---- Inverse DCT -------------------------------------------------------

// 13-bit fixed-point constants of the butterfly, rounded as libjpeg rounds
// them.
constexpr int kConstBits = 13;
// Pass 1 keeps 2 extra fraction bits in its results, so pass 2 starts from values scaled up by 4.
constexpr int kPass1Bits = 2;
// Rounds v * 8192 to the nearest integer; e.g. 0.541196100 * 8192 = 4433.48, plus 0.5 truncates to
// 4433.
constexpr int fix13(double v) { return static_cast<int>(v * (1 << kConstBits) + 0.5); }
constexpr int kF0_298 = fix13(0.298631336);
constexpr int kF0_390 = fix13(0.390180644);
constexpr int kF0_541 = fix13(0.541196100);
constexpr int kF0_765 = fix13(0.765366865);
constexpr int kF0_899 = fix13(0.899976223);
constexpr int kF1_175 = fix13(1.175875602);
constexpr int kF1_501 = fix13(1.501321110);
constexpr int kF1_847 = fix13(1.847759065);
constexpr int kF1_961 = fix13(1.961570560);
constexpr int kF2_053 = fix13(2.053119869);
constexpr int kF2_562 = fix13(2.562915447);
constexpr int kF3_072 = fix13(3.072711026);
// Pins the rounded constants, so a change in how fix13 evaluates fails the build instead of
// changing output bytes.
static_assert(kF0_298 == 2446 && kF0_390 == 3196 && kF0_541 == 4433 && kF0_765 == 6270 && kF0_899 == 7373 &&
              kF1_175 == 9633 && kF1_501 == 12299 && kF1_847 == 15137 && kF1_961 == 16069 && kF2_053 == 16819 &&
              kF2_562 == 20995 && kF3_072 == 25172);
// Pass 1 drops 13 - 2 = 11 bits and leaves the 2 extra bits in place.
constexpr int kPass1Shift = kConstBits - kPass1Bits;
// Pass 2 drops 18 bits: the 13 constant bits, the 2 pass-1 bits and 3 more, a division by 8 over
// the two passes.
constexpr int kPass2Shift = kConstBits + kPass1Bits + 3;

// Corrupt coefficients can overflow 32 bits; the portable form wraps the way
// the vector registers do, so both give the same bytes even then.
using u32 = std::uint32_t;
// Unsigned multiplies wrap modulo 2^32 and never hit signed overflow, which is what
// _mm256_mullo_epi32 does per lane.
constexpr u32 k32(int c) { return static_cast<u32>(c); }
// Reinterprets the bits as int32 before shifting, so negative values shift arithmetically like
// _mm256_srai_epi32.
inline u32 sra(u32 x, int n) { return static_cast<u32>(static_cast<std::int32_t>(x) >> n); }

// One 8-point inverse transform of in[0..7] into out[0..7], descaled by shift.
inline void butterfly(const u32* in, u32* out, int shift) noexcept {
  // Even part: in[0], in[2], in[4] and in[6] only.
  u32 z2 = in[2], z3 = in[6];
  u32 z1 = (z2 + z3) * k32(kF0_541);
  const u32 tmp2 = z1 + z3 * k32(-kF1_847);
  const u32 tmp3 = z1 + z2 * k32(kF0_765);
  // Half of 2^shift, added once to tmp0 and tmp1 so that every output rounds to nearest; for shift
  // 11 it is 1024.
  const u32 round = u32{1} << (shift - 1);
  // in[0] and in[4] have no multiplier, so they are shifted up to the 13-bit scale the products
  // carry.
  const u32 tmp0 = ((in[0] + in[4]) << kConstBits) + round;
  const u32 tmp1 = ((in[0] - in[4]) << kConstBits) + round;
  const u32 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

  // Odd part: in[7], in[5], in[3] and in[1].
  u32 t0 = in[7], t1 = in[5], t2 = in[3], t3 = in[1];
  z1 = t0 + t3;
  z2 = t1 + t2;
  z3 = t0 + t2;
  u32 z4 = t1 + t3;
  const u32 z5 = (z3 + z4) * k32(kF1_175);
  t0 *= k32(kF0_298);
  t1 *= k32(kF2_053);
  t2 *= k32(kF3_072);
  t3 *= k32(kF1_501);
  z1 *= k32(-kF0_899);
  z2 *= k32(-kF2_562);
  z3 = z3 * k32(-kF1_961) + z5;
  z4 = z4 * k32(-kF0_390) + z5;
  t0 += z1 + z3;
  t1 += z2 + z4;
  t2 += z2 + z3;
  t3 += z1 + z4;

  // out[k] and out[7 - k] share one even term and take the odd term with opposite signs.
  out[0] = sra(tmp10 + t3, shift);
  out[7] = sra(tmp10 - t3, shift);
  out[1] = sra(tmp11 + t2, shift);
  out[6] = sra(tmp11 - t2, shift);
  out[2] = sra(tmp12 + t1, shift);
  out[5] = sra(tmp12 - t1, shift);
  out[3] = sra(tmp13 + t0, shift);
  out[4] = sra(tmp13 - t0, shift);
}

// Adds the level shift of 128 and clamps to a byte; e.g. -200 gives 0 and 50 gives 178.
inline std::uint8_t idct_sample(u32 v) noexcept {
  // After the last descale |v| < 2^14, so adding the centre cannot overflow.
  return static_cast<std::uint8_t>(std::clamp(static_cast<std::int32_t>(v) + 128, 0, 255));
}

// A block whose AC terms are all zero is flat: the butterfly's arithmetic on
// the DC term alone, once.
inline std::uint8_t flat_sample(std::int16_t dc, std::uint16_t step) noexcept {
  // Repeats exactly what both passes do when only the DC term is nonzero. Example: d = 8 gives
  // (65536 + 1024) >> 11 = 32 after pass 1, then (262144 + 131072) >> 18 = 1, so every sample is
  // 129.
  const u32 d = static_cast<u32>(std::int32_t{dc} * std::int32_t{step});
  const u32 ws = sra((d << kConstBits) + (u32{1} << (kPass1Shift - 1)), kPass1Shift);
  return idct_sample(sra((ws << kConstBits) + (u32{1} << (kPass2Shift - 1)), kPass2Shift));
}

// Writes an 8x8 square of one value, its rows stride bytes apart.
inline void fill_block(std::uint8_t* out, std::size_t stride, std::uint8_t v) noexcept {
  for (int r = 0; r < 8; ++r) std::fill_n(out + static_cast<std::size_t>(r) * stride, 8, v);
}

void idct_portable(const std::int16_t* coef, int blocks, const std::uint16_t* quant, std::uint8_t* out,
                   std::size_t stride) noexcept {
  // Blocks sit side by side: each takes 64 coefficients and starts its output 8 bytes right of the
  // one before.
  for (int b = 0; b < blocks; ++b, coef += 64, out += 8) {
    // Tests only the AC terms, indices 1 to 63; the DC term may hold any value.
    if (std::all_of(coef + 1, coef + 64, [](std::int16_t v) { return v == 0; })) {
      fill_block(out, stride, flat_sample(coef[0], quant[0]));
      continue;
    }
    // Pass 1 results in row-major order: the result for column c, row r lands in ws[8 * r + c].
    u32 ws[64];
    // Pass 1 works on columns, dequantizing each coefficient by its own step as it is loaded.
    for (int c = 0; c < 8; ++c) {
      u32 in[8], res[8];
      for (int r = 0; r < 8; ++r)
        in[r] = static_cast<u32>(std::int32_t{coef[8 * r + c]} * std::int32_t{quant[8 * r + c]});
      butterfly(in, res, kPass1Shift);
      for (int r = 0; r < 8; ++r) ws[8 * r + c] = res[r];
    }
    // Pass 2 transforms each row of ws and writes that row's 8 bytes.
    for (int r = 0; r < 8; ++r) {
      u32 res[8];
      butterfly(ws + 8 * r, res, kPass2Shift);
      std::uint8_t* row = out + static_cast<std::size_t>(r) * stride;
      for (int c = 0; c < 8; ++c) row[c] = idct_sample(res[c]);
    }
  }
}

// ---- Fancy upsampling --------------------------------------------------

void upsample_portable(const std::uint8_t* nearest, const std::uint8_t* next, int n, std::uint8_t* out) noexcept {
  // The vertical part of the filter, 3 * nearest + next, is at most 1020. Example: nearest = next
  // = {10, 20} gives colsums 40 and 80, and outputs 10, 12, 18, 20.
  auto colsum = [&](int i) { return nearest[i] * 3 + next[i]; };
  int cur = colsum(0);
  // A single column is both edges, so both of its outputs weigh it by 4.
  if (n == 1) {
    out[0] = static_cast<std::uint8_t>((cur * 4 + 8) >> 4);
    out[1] = static_cast<std::uint8_t>((cur * 4 + 7) >> 4);
    return;
  }
  int nxt = colsum(1);
  out[0] = static_cast<std::uint8_t>((cur * 4 + 8) >> 4);
  // The first column has no left neighbour, so its even output uses the column alone at weight 4.
  // The biases alternate between 8 and 7 across each output pair.
  out[1] = static_cast<std::uint8_t>((cur * 3 + nxt + 7) >> 4);
  // prev, cur and nxt slide along the row, so each colsum is computed once; for n = 2 the loop
  // does not run.
  for (int i = 1; i < n - 1; ++i) {
    const int prev = cur;
    cur = nxt;
    nxt = colsum(i + 1);
    out[2 * i] = static_cast<std::uint8_t>((cur * 3 + prev + 8) >> 4);
    out[2 * i + 1] = static_cast<std::uint8_t>((cur * 3 + nxt + 7) >> 4);
  }
  // The last column mirrors the first: its odd output has no right neighbour.
  out[2 * n - 2] = static_cast<std::uint8_t>((nxt * 3 + cur + 8) >> 4);
  out[2 * n - 1] = static_cast<std::uint8_t>((nxt * 4 + 7) >> 4);
}

// ---- Colour conversion -------------------------------------------------

// 16-bit fixed-point factors, rounded as libjpeg's tables round them.
constexpr int kScaleBits = 16;
// The rounding half for the 16-bit scale, 32768.
constexpr int kOneHalf = 1 << (kScaleBits - 1);
constexpr int fix16(double v) { return static_cast<int>(v * (1 << kScaleBits) + 0.5); }
// 1.402 * 65536 = 91881.47 rounds to 91881, the value asserted below.
constexpr int kCrR = fix16(1.40200);
constexpr int kCbB = fix16(1.77200);
constexpr int kCbG = fix16(0.34414);
constexpr int kCrG = fix16(0.71414);
static_assert(kCrR == 91881 && kCbB == 116130 && kCbG == 22554 && kCrG == 46802);

// Each chroma value's share of each channel, worked once.
struct ChromaTables {
  // cr_r and cb_b hold R and B offsets already rounded. The G parts stay in 16-bit fixed point, so
  // their sum is rounded once.
  std::int16_t cr_r[256], cb_b[256];
  std::int32_t cb_g[256], cr_g[256];
};

constexpr ChromaTables make_chroma_tables() {
  ChromaTables t{};
  for (int i = 0; i < 256; ++i) {
    const int x = i - 128;
    t.cr_r[i] = static_cast<std::int16_t>((kCrR * x + kOneHalf) >> kScaleBits);
    t.cb_b[i] = static_cast<std::int16_t>((kCbB * x + kOneHalf) >> kScaleBits);
    // kOneHalf is folded into cb_g alone, so cb_g + cr_g carries exactly one rounding half.
    t.cb_g[i] = -kCbG * x + kOneHalf;
    t.cr_g[i] = -kCrG * x;
  }
  return t;
}

constexpr ChromaTables kChroma = make_chroma_tables();

// Luma plus any chroma share lies within [-256, 512): clamped by a lookup.
struct ClampTable {
  // Entry i holds clamp(i - 256, 0, 255), so index 256 + value clamps any value from -256 to 511.
  std::uint8_t v[768];
};

constexpr ClampTable make_clamp_table() {
  ClampTable t{};
  for (int i = 0; i < 768; ++i) t.v[i] = static_cast<std::uint8_t>(std::clamp(i - 256, 0, 255));
  return t;
}

constexpr ClampTable kClamp = make_clamp_table();
// The shares are linear in the chroma value, so their extremes sit at indices 0 and 255. Checking
// those keeps every luma-plus-share index inside the 768 entries.
static_assert(kChroma.cb_b[0] > -256 && kChroma.cb_b[255] + 255 < 512 && kChroma.cr_r[0] > -256 &&
              kChroma.cr_r[255] + 255 < 512 && ((kChroma.cb_g[0] + kChroma.cr_g[0]) >> kScaleBits) + 255 < 512 &&
              ((kChroma.cb_g[255] + kChroma.cr_g[255]) >> kScaleBits) > -256);

void ycc_portable(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int width,
                  std::uint8_t* rgb) noexcept {
  for (int x = 0; x < width; ++x, rgb += 3) {
    const int yy = y[x], c_b = cb[x], c_r = cr[x];
    // limit[share] is clamp(y + share). Example: y = 200 and cr = 255 give share 178, entry 634,
    // clamp(378) = 255.
    const std::uint8_t* limit = kClamp.v + 256 + yy;
    rgb[0] = limit[kChroma.cr_r[c_r]];
    // Right shift of the summed fixed-point shares floors, and the half from cb_g turns it into
    // rounding.
    rgb[1] = limit[(kChroma.cb_g[c_b] + kChroma.cr_g[c_r]) >> kScaleBits];
    rgb[2] = limit[kChroma.cb_b[c_b]];
  }
}

#if VELQUORA_JPEG_PIXELS_AVX2

// ---- AVX2 ---------------------------------------------------------------

__attribute__((target("avx2"))) inline __m256i mul(__m256i a, int c) {
  // Keeps the low 32 bits of each product, the same wrap as the portable u32 multiply.
  return _mm256_mullo_epi32(a, _mm256_set1_epi32(c));
}

// The butterfly on 8 lanes at once, in place: v[0..7] in, v[0..7] out.
template <int Shift>
__attribute__((target("avx2"))) inline void butterfly_avx2(__m256i* v) {
  // Each of the 8 lanes runs an independent 8-point transform with the same steps as butterfly;
  // v[k] holds input k for every lane.
  __m256i z2 = v[2], z3 = v[6];
  __m256i z1 = mul(_mm256_add_epi32(z2, z3), kF0_541);
  const __m256i tmp2 = _mm256_add_epi32(z1, mul(z3, -kF1_847));
  const __m256i tmp3 = _mm256_add_epi32(z1, mul(z2, kF0_765));
  const __m256i round = _mm256_set1_epi32(1 << (Shift - 1));
  const __m256i tmp0 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_add_epi32(v[0], v[4]), kConstBits), round);
  const __m256i tmp1 = _mm256_add_epi32(_mm256_slli_epi32(_mm256_sub_epi32(v[0], v[4]), kConstBits), round);
  const __m256i tmp10 = _mm256_add_epi32(tmp0, tmp3), tmp13 = _mm256_sub_epi32(tmp0, tmp3);
  const __m256i tmp11 = _mm256_add_epi32(tmp1, tmp2), tmp12 = _mm256_sub_epi32(tmp1, tmp2);

  __m256i t0 = v[7], t1 = v[5], t2 = v[3], t3 = v[1];
  z1 = _mm256_add_epi32(t0, t3);
  z2 = _mm256_add_epi32(t1, t2);
  z3 = _mm256_add_epi32(t0, t2);
  __m256i z4 = _mm256_add_epi32(t1, t3);
  const __m256i z5 = mul(_mm256_add_epi32(z3, z4), kF1_175);
  t0 = mul(t0, kF0_298);
  t1 = mul(t1, kF2_053);
  t2 = mul(t2, kF3_072);
  t3 = mul(t3, kF1_501);
  z1 = mul(z1, -kF0_899);
  z2 = mul(z2, -kF2_562);
  z3 = _mm256_add_epi32(mul(z3, -kF1_961), z5);
  z4 = _mm256_add_epi32(mul(z4, -kF0_390), z5);
  t0 = _mm256_add_epi32(t0, _mm256_add_epi32(z1, z3));
  t1 = _mm256_add_epi32(t1, _mm256_add_epi32(z2, z4));
  t2 = _mm256_add_epi32(t2, _mm256_add_epi32(z2, z3));
  t3 = _mm256_add_epi32(t3, _mm256_add_epi32(z1, z4));

  // An arithmetic shift, matching sra in the portable form.
  v[0] = _mm256_srai_epi32(_mm256_add_epi32(tmp10, t3), Shift);
  v[7] = _mm256_srai_epi32(_mm256_sub_epi32(tmp10, t3), Shift);
  v[1] = _mm256_srai_epi32(_mm256_add_epi32(tmp11, t2), Shift);
  v[6] = _mm256_srai_epi32(_mm256_sub_epi32(tmp11, t2), Shift);
  v[2] = _mm256_srai_epi32(_mm256_add_epi32(tmp12, t1), Shift);
  v[5] = _mm256_srai_epi32(_mm256_sub_epi32(tmp12, t1), Shift);
  v[3] = _mm256_srai_epi32(_mm256_add_epi32(tmp13, t0), Shift);
  v[4] = _mm256_srai_epi32(_mm256_sub_epi32(tmp13, t0), Shift);
}

// Rows of 8 int32 to columns.
__attribute__((target("avx2"))) inline void transpose8x8(__m256i* v) {
  // Interleaves pairs of rows by 32-bit elements, then 64-bit pairs gather 4x4 sub-blocks inside
  // each 128-bit lane.
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low 128-bit halves and 0x31 the high ones. Afterwards lane r of v[c] is lane c
  // of the old v[r].
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((target("avx2"))) void idct_avx2(const std::int16_t* coef, int blocks, const std::uint16_t* quant,
                                               std::uint8_t* out, std::size_t stride) noexcept {
  // The quantization rows are widened to 32 bits once for all blocks.
  __m256i q[8];
  for (int r = 0; r < 8; ++r)
    q[r] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(quant + 8 * r)));
  const __m256i centre = _mm256_set1_epi16(128);
  // Within each 128-bit lane, 4 columns x 4 rows of bytes to 4 rows x 4 columns.
  const __m256i to_rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                           0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // Clears only the first 16-bit element, the DC term, of the first 16 coefficients.
  const __m256i ac_mask = _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  for (int b = 0; b < blocks; ++b, coef += 64, out += 8) {
    const __m256i* c = reinterpret_cast<const __m256i*>(coef);
    // ORs all 64 coefficients with DC masked out, so testz is true exactly when every AC term is
    // zero, the same test the portable form makes.
    const __m256i ac = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(c), ac_mask),
                                                       _mm256_loadu_si256(c + 1)),
                                       _mm256_or_si256(_mm256_loadu_si256(c + 2), _mm256_loadu_si256(c + 3)));
    if (_mm256_testz_si256(ac, ac)) {
      fill_block(out, stride, flat_sample(coef[0], quant[0]));
      continue;
    }
    // After the loads, lane c of v[r] is the dequantized coefficient at row r, column c.
    __m256i v[8];
    // Pass 1: a column per lane, one vector per row.
    for (int r = 0; r < 8; ++r)
      v[r] = _mm256_mullo_epi32(
          _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8 * r))), q[r]);
    butterfly_avx2<kPass1Shift>(v);
    // Pass 2: a row per lane, one vector per column.
    transpose8x8(v);
    butterfly_avx2<kPass2Shift>(v);
    // v[c] lane r is the sample at row r, column c. Saturating packs clamp
    // like the portable form does (|values| < 2^14 here).
    const __m256i a01 = _mm256_adds_epi16(_mm256_packs_epi32(v[0], v[1]), centre);
    const __m256i a23 = _mm256_adds_epi16(_mm256_packs_epi32(v[2], v[3]), centre);
    const __m256i a45 = _mm256_adds_epi16(_mm256_packs_epi32(v[4], v[5]), centre);
    const __m256i a67 = _mm256_adds_epi16(_mm256_packs_epi32(v[6], v[7]), centre);
    // Lane 0 holds rows 0-3, lane 1 rows 4-7; p columns 0-3, q columns 4-7.
    const __m256i p = _mm256_shuffle_epi8(_mm256_packus_epi16(a01, a23), to_rows);
    const __m256i qq = _mm256_shuffle_epi8(_mm256_packus_epi16(a45, a67), to_rows);
    const __m256i lo = _mm256_unpacklo_epi32(p, qq);  // rows 0, 1 | 4, 5
    const __m256i hi = _mm256_unpackhi_epi32(p, qq);  // rows 2, 3 | 6, 7
    // rows[k] holds output row 2k in its low 8 bytes and row 2k + 1 in its high 8 bytes.
    const __m128i rows[4] = {_mm256_castsi256_si128(lo), _mm256_castsi256_si128(hi), _mm256_extracti128_si256(lo, 1),
                             _mm256_extracti128_si256(hi, 1)};
    for (int k = 0; k < 4; ++k) {
      // Each store writes exactly 8 bytes, so nothing past the block's 8 columns is touched.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(2 * k) * stride), rows[k]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(2 * k + 1) * stride),
                       _mm_unpackhi_epi64(rows[k], rows[k]));
    }
  }
}

__attribute__((target("avx2"))) inline __m256i widen(const std::uint8_t* p) {
  // Zero-extends 16 bytes to 16 unsigned 16-bit lanes.
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) inline __m256i colsum16(const std::uint8_t* nearest, const std::uint8_t* next,
                                                        int i) {
  const __m256i a = widen(nearest + i);
  // a + 2a gives 3 * nearest; the sum is at most 1020 and fits a 16-bit lane.
  return _mm256_add_epi16(_mm256_add_epi16(a, _mm256_add_epi16(a, a)), widen(next + i));
}

__attribute__((target("avx2"))) void upsample_avx2(const std::uint8_t* nearest, const std::uint8_t* next, int n,
                                                   std::uint8_t* out) noexcept {
  // Columns 1 .. n-2 sixteen at a time (each reads its neighbours), the last
  // group overlapping the one before; the two edge columns as the portable
  // form does them.
  if (n < 18) {
    upsample_portable(nearest, next, n, out);
    return;
  }
  const __m256i eight = _mm256_set1_epi16(8), seven = _mm256_set1_epi16(7);
  for (int i = 1;; i += 16) {
    // Example n = 40: groups start at 1 and 17; the next start, 33, drops to 23, so the last group
    // covers 23 to 38 and rewrites the same values.
    i = std::min(i, n - 17);
    const __m256i cs = colsum16(nearest, next, i);
    const __m256i cs3 = _mm256_add_epi16(cs, _mm256_add_epi16(cs, cs));
    const __m256i left = colsum16(nearest, next, i - 1), right = colsum16(nearest, next, i + 1);
    // Both results fit in 8 bits. The odd one is moved to the high byte, so each 16-bit lane
    // stores the even byte, then the odd byte, at out + 2 * i.
    const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(cs3, _mm256_add_epi16(left, eight)), 4);
    const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(cs3, _mm256_add_epi16(right, seven)), 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
    if (i == n - 17) break;
  }
  // The two edge columns get the same formulas the portable form uses at its row ends.
  const int c0 = nearest[0] * 3 + next[0], c1 = nearest[1] * 3 + next[1];
  const int cl = nearest[n - 1] * 3 + next[n - 1], cp = nearest[n - 2] * 3 + next[n - 2];
  out[0] = static_cast<std::uint8_t>((c0 * 4 + 8) >> 4);
  out[1] = static_cast<std::uint8_t>((c0 * 3 + c1 + 7) >> 4);
  out[2 * n - 2] = static_cast<std::uint8_t>((cl * 3 + cp + 8) >> 4);
  out[2 * n - 1] = static_cast<std::uint8_t>((cl * 4 + 7) >> 4);
}

// The wide factors split into a multiple of 2^16 and a 16-bit rest, so that
// 16-bit lanes carry them exactly: (k*x + 2^15) >> 16 == m*x + ((r*x + 2^15) >> 16)
// for k = m * 2^16 + r.
constexpr int kCrRRest = kCrR - (1 << kScaleBits);
constexpr int kCbBRest = kCbB - (2 << kScaleBits);
constexpr int kCrGRest = (1 << kScaleBits) - kCrG;  // G takes -kCrG = -2^16 + this
static_assert(kCrRRest > -32768 && kCrRRest < 32768 && kCbBRest > -32768 && kCbBRest < 32768 &&
              kCrGRest > -32768 && kCrGRest < 32768 && kCbG < 32768);

// (r*x + 2^15) >> 16 in 16-bit lanes, |x| <= 128: the high half of r*2x
// rounds down to (r*2x) >> 16, and halving that plus one gives the rest.
__attribute__((target("avx2"))) inline __m256i mul_round16(__m256i x2, int r) {
  // Example r = 26345, x = 127: 254 * 26345 >> 16 = 102, and (102 + 1) >> 1 = 51, the same as
  // (26345 * 127 + 32768) >> 16.
  return _mm256_srai_epi16(_mm256_add_epi16(_mm256_mulhi_epi16(x2, _mm256_set1_epi16(static_cast<short>(r))),
                                            _mm256_set1_epi16(1)),
                           1);
}

struct Rgb16 {
  __m256i r, g, b;
};

// 16 pixels from x on, each channel in 16-bit lanes.
__attribute__((target("avx2"))) inline Rgb16 ycc16(const std::uint8_t* y, const std::uint8_t* cb,
                                                   const std::uint8_t* cr, int x) {
  const __m256i centre = _mm256_set1_epi16(128);
  // Each 32-bit lane holds -kCbG in its low half and kCrGRest in its high half. madd on
  // interleaved (cb, cr) pairs therefore forms -kCbG * cb + kCrGRest * cr.
  const __m256i g_factors = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(-kCbG) |
                                                               (static_cast<std::uint32_t>(kCrGRest) << 16)));
  const __m256i half = _mm256_set1_epi32(kOneHalf);
  const __m256i yy = widen(y + x);
  const __m256i xcb = _mm256_sub_epi16(widen(cb + x), centre);
  const __m256i xcr = _mm256_sub_epi16(widen(cr + x), centre);
  const __m256i cb2 = _mm256_add_epi16(xcb, xcb), cr2 = _mm256_add_epi16(xcr, xcr);
  Rgb16 o;
  // R = y + 1 * cr + the rounded rest, the split of kCrR; for cr = 255 that is 127 + 51 = 178, as
  // in cr_r.
  o.r = _mm256_add_epi16(yy, _mm256_add_epi16(xcr, mul_round16(cr2, kCrRRest)));
  // kCbB is 2 * 2^16 plus a negative rest, so B adds 2 * cb and the rounded rest.
  o.b = _mm256_add_epi16(yy, _mm256_add_epi16(cb2, mul_round16(cb2, kCbBRest)));
  // G mixes both: 32-bit sums of the pairs, back to 16 bits in order.
  const __m256i glo = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(xcb, xcr), g_factors), half), kScaleBits);
  const __m256i ghi = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(xcb, xcr), g_factors), half), kScaleBits);
  // Subtracting cr supplies the -2^16 * cr part of -kCrG, which leaves the rounding shift
  // unchanged.
  o.g = _mm256_add_epi16(yy, _mm256_sub_epi16(_mm256_packs_epi32(glo, ghi), xcr));
  return o;
}

// Two groups of 16 to 32 clamped bytes in pixel order.
__attribute__((target("avx2"))) inline __m256i to_bytes(__m256i a, __m256i b) {
  // packus clamps to 0 to 255 like kClamp but interleaves 8-byte runs across lanes; the 0xD8 order
  // (qwords 0, 2, 1, 3) puts all 32 bytes in pixel order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

__attribute__((target("avx2"))) void ycc_avx2(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr,
                                              int width, std::uint8_t* rgb) noexcept {
  // A full group is 32 pixels, and the overlapping tail needs at least one.
  if (width < 32) {
    ycc_portable(y, cb, cr, width, rgb);
    return;
  }
  // Byte k of the 48 that 16 pixels fill comes from pixel k / 3, channel
  // k % 3; each 128-bit lane interleaves its own 16 pixels.
  const __m256i m[3][3] = {
      {_mm256_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5,  //
                        0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5),
       _mm256_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1,  //
                        -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1),
       _mm256_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1,  //
                        -1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)},
      {_mm256_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1,  //
                        -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1),
       _mm256_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10,  //
                        5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10),
       _mm256_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1,  //
                        -1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1)},
      {_mm256_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1,  //
                        -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1),
       _mm256_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1,  //
                        -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1),
       _mm256_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15,  //
                        10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)},
  };
  // Example width = 40: groups start at 0 and then at 8, covering pixels 8 to 39.
  for (int x = 0;; x += 32) {
    // The last group overlaps the one before rather than running past the end.
    x = std::min(x, width - 32);
    const Rgb16 a = ycc16(y, cb, cr, x), b = ycc16(y, cb, cr, x + 16);
    const __m256i r8 = to_bytes(a.r, b.r), g8 = to_bytes(a.g, b.g), b8 = to_bytes(a.b, b.b);
    std::uint8_t* dst = rgb + 3 * static_cast<std::size_t>(x);
    for (int k = 0; k < 3; ++k) {
      // ORs one shuffle per channel to build 16 interleaved bytes of the output for each 128-bit
      // lane at once.
      const __m256i v = _mm256_or_si256(
          _mm256_or_si256(_mm256_shuffle_epi8(r8, m[k][0]), _mm256_shuffle_epi8(g8, m[k][1])),
          _mm256_shuffle_epi8(b8, m[k][2]));
      // The low lane's 16 pixels fill bytes 0 to 47 of dst, and the high lane's the next 48.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), _mm256_castsi256_si128(v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48 + 16 * k), _mm256_extracti128_si256(v, 1));
    }
    if (x == width - 32) break;
  }
}

#endif  // VELQUORA_JPEG_PIXELS_AVX2

bool use_avx2(PixelPath path) noexcept {
#if VELQUORA_JPEG_PIXELS_AVX2
  // Checks the CPU at run time, so a build with AVX2 code still runs the portable path on CPUs
  // without it.
  return path == PixelPath::fastest && __builtin_cpu_supports("avx2");
#else
  (void)path;
  return false;
#endif
}

}  // namespace

// Makes the same choice as the kernels, so it names the path that actually runs.
const char* pixel_path_name(PixelPath path) noexcept { return use_avx2(path) ? "avx2" : "portable"; }

void idct_islow_blocks(const std::int16_t* coef, int blocks, const std::uint16_t* quant, std::uint8_t* out,
                       std::size_t stride, PixelPath path) noexcept {
#if VELQUORA_JPEG_PIXELS_AVX2
  if (use_avx2(path)) return idct_avx2(coef, blocks, quant, out, stride);
#endif
  idct_portable(coef, blocks, quant, out, stride);
}

void fancy_upsample_h2v2_row(const std::uint8_t* nearest, const std::uint8_t* next, int in_width, std::uint8_t* out,
                             PixelPath path) noexcept {
  // Widths below 1 write nothing.
  if (in_width < 1) return;
#if VELQUORA_JPEG_PIXELS_AVX2
  if (use_avx2(path)) return upsample_avx2(nearest, next, in_width, out);
#endif
  upsample_portable(nearest, next, in_width, out);
}

void ycc_to_rgb_row(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int width,
                    std::uint8_t* rgb, PixelPath path) noexcept {
  // Widths below 1 write nothing.
  if (width < 1) return;
#if VELQUORA_JPEG_PIXELS_AVX2
  if (use_avx2(path)) return ycc_avx2(y, cb, cr, width, rgb);
#endif
  ycc_portable(y, cb, cr, width, rgb);
}

}  // namespace velquora::stream
