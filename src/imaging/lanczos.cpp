/*
 * Resamples 8-bit RGB pictures with a separable Lanczos filter in fixed-point arithmetic.
 * build_table turns each axis into a tap range and int16 weights per output pixel that sum to 1 <<
 * kWeightBits, and packs pairs of those weights for the SIMD kernels. Each output row comes from a
 * vertical pass over taps source rows into an int16 line with 6 fractional bits, then a horizontal
 * pass over that line; within a row the AVX2, SSE2 and portable kernels take over from one
 * another. prepare builds the tables and per-worker scratch. resize spreads bands of rows over a
 * BandPool, while a streamed job releases its bands as source rows arrive and must end in
 * end_streamed.
 */
#include "imaging/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "imaging/band_pool.h"
#include "imaging/rgb_image.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELQUORA_LANCZOS_SSE2 1
#endif
// AVX2 code is compiled for its own functions only and chosen at run time,
// so the program still runs on CPUs without it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELQUORA_LANCZOS_AVX2 1
#endif

namespace velquora::imaging {

namespace {

// The vertical pass keeps 6 fractional bits: enough for ±1 against an exact
// filter, and overshoot (about 1.3 x 255) still fits an int16.
constexpr int kLineBits = 6;
// A weight has kWeightBits fractional bits. The vertical pass shifts its sums right by kWeightBits
// − 6 so the line keeps 6 of them, and the horizontal pass shifts by kWeightBits + 6 to drop both
// and return to whole 8-bit values.
constexpr int kVerticalShift = LanczosResampler::kWeightBits - kLineBits;
constexpr int kHorizontalShift = LanczosResampler::kWeightBits + kLineBits;
// The fixed-point 1.0 that every output pixel's weights add up to.
constexpr int kOne = 1 << LanczosResampler::kWeightBits;

// The windowed sinc a·sin(πx)·sin(πx/a)/(πx)² with a = kLobes, zero from |x| = a outward. At 0 the
// formula would divide by zero, and its limit there is 1.
double lanczos(double x) {
  constexpr double a = LanczosResampler::kLobes;
  x = std::fabs(x);
  if (x >= a) return 0.0;
  if (x < 1e-12) return 1.0;
  const double px = std::numbers::pi * x;
  return a * std::sin(px) * std::sin(px / a) / (px * px);
}

inline std::int16_t saturate_i16(std::int32_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, INT16_MIN, INT16_MAX));
}

inline std::uint8_t saturate_u8(std::int32_t v) {
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, 255));
}

}  // namespace

LanczosResampler::Table LanczosResampler::build_table(int in, int out) {
  if (in < 1 || out < 1) throw std::invalid_argument("resample size must be at least 1");
  Table t;
  t.in = in;
  t.out = out;
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel is stretched by the scale so that it also removes detail finer than
  // an output pixel: 1000 to 250 gives scale 4 and a reach of 4·kLobes source pixels each side.
  // When enlarging, it keeps its own width.
  const double widen = std::max(1.0, scale);
  const double support = kLobes * widen;

  std::vector<std::vector<double>> per_out(static_cast<std::size_t>(out));
  t.first.resize(static_cast<std::size_t>(out));
  int max_taps = 1;
  for (int i = 0; i < out; ++i) {
    // Maps pixel centres onto each other: for 1000 to 250, output 0 centres at 0.5 × 4 − 0.5 = 1.5
    // in the source.
    const double centre = (i + 0.5) * scale - 0.5;
    const int lo = static_cast<int>(std::ceil(centre - support));
    const int hi = static_cast<int>(std::floor(centre + support));
    // The stored range stays inside the picture; taps past either edge are folded into first or
    // last below.
    const int first = std::clamp(lo, 0, in - 1);
    const int last = std::clamp(hi, 0, in - 1);
    auto& w = per_out[static_cast<std::size_t>(i)];
    w.assign(static_cast<std::size_t>(last - first + 1), 0.0);
    double sum = 0.0;
    for (int j = lo; j <= hi; ++j) {
      const double v = lanczos((j - centre) / widen);
      // Samples beyond the border repeat the edge pixel.
      w[static_cast<std::size_t>(std::clamp(j, 0, in - 1) - first)] += v;
      sum += v;
    }
    // Dividing by the sum makes each output's weights total exactly 1, which the truncated and
    // edge-folded kernel would not do on its own.
    for (double& v : w) v /= sum;
    t.first[static_cast<std::size_t>(i)] = first;
    max_taps = std::max(max_taps, last - first + 1);
  }

  // Rounded up to even because the SIMD kernels apply two taps per multiply-add. Rows with fewer
  // taps, and the added tap, keep the zero weights from the assign below.
  t.taps = max_taps + (max_taps & 1);
  t.weights.assign(static_cast<std::size_t>(out) * t.taps, 0);
  for (int i = 0; i < out; ++i) {
    const auto& w = per_out[static_cast<std::size_t>(i)];
    std::int16_t* q = &t.weights[static_cast<std::size_t>(i) * t.taps];
    int total = 0;
    std::size_t biggest = 0;
    for (std::size_t k = 0; k < w.size(); ++k) {
      q[k] = static_cast<std::int16_t>(std::lround(w[k] * kOne));
      total += q[k];
      // The largest weight takes the rounding remainder, where the change matters least relative
      // to the weight.
      if (w[k] > w[biggest]) biggest = k;
    }
    // Rounding must not change the sum: a flat picture stays exact.
    q[biggest] = static_cast<std::int16_t>(q[biggest] + (kOne - total));
  }

  // Each int32 packs two neighbouring weights, the first in the low half, to match the pairs of
  // int16 lanes that madd multiplies and adds. Because taps is even, no pair spans two output
  // pixels.
  t.pairs.resize(t.weights.size() / 2);
  for (std::size_t k = 0; k < t.pairs.size(); ++k) {
    const auto lo = static_cast<std::uint16_t>(t.weights[2 * k]);
    const auto hi = static_cast<std::uint16_t>(t.weights[2 * k + 1]);
    t.pairs[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
  }
  const std::size_t steps = static_cast<std::size_t>(t.taps / 2);
  // Used by the AVX2 horizontal kernel: for each pair of outputs 2q and 2q+1 and each step k there
  // are eight int32. The first four repeat pair k of output 2q and the last four pair k of output
  // 2q+1, one 128-bit lane per pixel. An odd last output has no entry and is left to the narrower
  // kernels.
  t.pairs_x2.resize(static_cast<std::size_t>(out / 2) * steps * 8);
  for (std::size_t q = 0; q < static_cast<std::size_t>(out / 2); ++q)
    for (std::size_t k = 0; k < steps; ++k)
      for (std::size_t lane = 0; lane < 8; ++lane)
        t.pairs_x2[(q * steps + k) * 8 + lane] = t.pairs[(2 * q + lane / 4) * steps + k];
  return t;
}

namespace {

// ---- vertical pass: taps source rows (8-bit) into one line (int16, 6
// fractional bits). Each kernel starts at column x and returns where it
// stopped; the narrower ones finish the row.

struct VerticalJob {
  const std::uint8_t* const* rows;  // taps row pointers
  const std::int16_t* weights;
  const std::int32_t* pairs;
  int taps;
  int row_len;
  // Holds row_len values, one per byte of the source row, so three per pixel.
  std::int16_t* line;
};

void vertical_portable(const VerticalJob& j, int x) noexcept {
  for (; x < j.row_len; ++x) {
    std::int32_t acc = 0;
    for (int k = 0; k < j.taps; ++k) acc += static_cast<std::int32_t>(j.rows[k][x]) * j.weights[k];
    // Adding half the divisor before the arithmetic shift rounds to nearest, the same rounding the
    // SIMD kernels apply with their round constant.
    j.line[x] = saturate_i16((acc + (1 << (kVerticalShift - 1))) >> kVerticalShift);
  }
}

#if VELQUORA_LANCZOS_SSE2
int vertical_sse2(const VerticalJob& j, int x) noexcept {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kVerticalShift - 1));
  // Handles sixteen columns (bytes, not pixels) per step; a row shorter than that is left entirely
  // to the portable loop.
  for (; x + 16 <= j.row_len; x += 16) {
    __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (int k = 0; k < j.taps; k += 2) {
      // Two rows interleaved byte by byte, widened to int16: one
      // multiply-add applies both rows' weights.
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.rows[k] + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(j.rows[k + 1] + x));
      const __m128i pair = _mm_set1_epi32(j.pairs[k / 2]);
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      // lo holds a0 b0 a1 b1 and so on. Widening it with zero puts one (a, b) pair in each 32-bit
      // lane, so madd gives a·w0 + b·w1 for four columns at once.
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), pair));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), pair));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), pair));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), pair));
    }
    acc0 = _mm_srai_epi32(_mm_add_epi32(acc0, round), kVerticalShift);
    acc1 = _mm_srai_epi32(_mm_add_epi32(acc1, round), kVerticalShift);
    acc2 = _mm_srai_epi32(_mm_add_epi32(acc2, round), kVerticalShift);
    acc3 = _mm_srai_epi32(_mm_add_epi32(acc3, round), kVerticalShift);
    // packs saturates to int16 as saturate_i16 does, and keeps the column order within the 128-bit
    // register.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(j.line + x), _mm_packs_epi32(acc0, acc1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(j.line + x + 8), _mm_packs_epi32(acc2, acc3));
  }
  return x;
}
#endif

#if VELQUORA_LANCZOS_AVX2
__attribute__((target("avx2"))) int vertical_avx2(const VerticalJob& j, int x) noexcept {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(1 << (kVerticalShift - 1));
  for (; x + 32 <= j.row_len; x += 32) {
    __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
    for (int k = 0; k < j.taps; k += 2) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(j.rows[k] + x));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(j.rows[k + 1] + x));
      const __m256i pair = _mm256_set1_epi32(j.pairs[k / 2]);
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      // Unpacking stays within 128-bit lanes: acc0 holds columns 0-3 and
      // 16-19, acc1 4-7 and 20-23, and so on.
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), pair));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), pair));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), pair));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), pair));
    }
    acc0 = _mm256_srai_epi32(_mm256_add_epi32(acc0, round), kVerticalShift);
    acc1 = _mm256_srai_epi32(_mm256_add_epi32(acc1, round), kVerticalShift);
    acc2 = _mm256_srai_epi32(_mm256_add_epi32(acc2, round), kVerticalShift);
    acc3 = _mm256_srai_epi32(_mm256_add_epi32(acc3, round), kVerticalShift);
    const __m256i p01 = _mm256_packs_epi32(acc0, acc1);  // columns 0-7 | 16-23
    const __m256i p23 = _mm256_packs_epi32(acc2, acc3);  // columns 8-15 | 24-31
    // Selector 0x20 joins the low halves (columns 0-15) and 0x31 the high halves (16-31), undoing
    // the per-lane order of the packs.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(j.line + x), _mm256_permute2x128_si256(p01, p23, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(j.line + x + 16), _mm256_permute2x128_si256(p01, p23, 0x31));
  }
  return x;
}
#endif

// ---- horizontal pass: the line into one output row of 8-bit pixels.

struct HorizontalJob {
  const std::int16_t* line;
  const LanczosResampler::Table* table;
  std::uint8_t* out;
};

// Writes the low three bytes of rgbx as R, G and B; the fourth byte is dropped, so the output row
// needs no spare byte.
inline void store_pixel(const HorizontalJob& j, int x, std::uint32_t rgbx) noexcept {
  std::uint8_t* o = j.out + static_cast<std::size_t>(x) * 3;
  o[0] = static_cast<std::uint8_t>(rgbx);
  o[1] = static_cast<std::uint8_t>(rgbx >> 8);
  o[2] = static_cast<std::uint8_t>(rgbx >> 16);
}

void horizontal_portable(const HorizontalJob& j, int x, int end) noexcept {
  const auto& t = *j.table;
  constexpr std::int32_t half = 1 << (kHorizontalShift - 1);
  for (; x < end; ++x) {
    // first counts pixels, while the line holds three values per pixel.
    const std::int16_t* p = j.line + static_cast<std::size_t>(t.first[x]) * 3;
    const std::int16_t* w = &t.weights[static_cast<std::size_t>(x) * t.taps];
    std::int32_t acc[3] = {0, 0, 0};
    for (int k = 0; k < t.taps; ++k, p += 3) {
      acc[0] += p[0] * w[k];
      acc[1] += p[1] * w[k];
      acc[2] += p[2] * w[k];
    }
    // The shift removes both the weight bits and the line's 6 fractional bits.
    store_pixel(j, x,
                static_cast<std::uint32_t>(saturate_u8((acc[0] + half) >> kHorizontalShift)) |
                    static_cast<std::uint32_t>(saturate_u8((acc[1] + half) >> kHorizontalShift)) << 8 |
                    static_cast<std::uint32_t>(saturate_u8((acc[2] + half) >> kHorizontalShift)) << 16);
  }
}

#if VELQUORA_LANCZOS_SSE2
void horizontal_sse2(const HorizontalJob& j, int x, int end) noexcept {
  const auto& t = *j.table;
  const __m128i round = _mm_set1_epi32(1 << (kHorizontalShift - 1));
  const __m128i zero = _mm_setzero_si128();
  for (; x < end; ++x) {
    // Each load takes one pixel's three values and the next pixel's first;
    // that fourth lane is ignored.
    const std::int16_t* p = j.line + static_cast<std::size_t>(t.first[x]) * 3;
    const std::int32_t* wp = &t.pairs[static_cast<std::size_t>(x) * t.taps / 2];
    __m128i acc = zero;
    // Takes two source pixels per step. unpacklo_epi16 of a and c gives r0 r1 g0 g1 b0 b1 plus two
    // unused values, so madd with the pair (w0, w1) leaves r0·w0 + r1·w1, and the same for g and
    // b, in lanes 0-2.
    for (int k = 0; k < t.taps; k += 2, p += 6) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 3));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(a, c), _mm_set1_epi32(wp[k / 2])));
    }
    acc = _mm_srai_epi32(_mm_add_epi32(acc, round), kHorizontalShift);
    // Saturated first to int16 and then to 0-255. The low 32 bits then hold R, G, B and a fourth
    // byte that store_pixel drops.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(acc, zero), zero);
    store_pixel(j, x, static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)));
  }
}
#endif

#if VELQUORA_LANCZOS_AVX2
// Two output pixels per step, one in each 128-bit lane.
__attribute__((target("avx2"))) int horizontal_avx2(const HorizontalJob& j) noexcept {
  const auto& t = *j.table;
  const __m256i round = _mm256_set1_epi32(1 << (kHorizontalShift - 1));
  const __m256i zero = _mm256_setzero_si256();
  // From r0 g0 b0 r1 g1 b1 r2 g2 to (r0 r1) (g0 g1) (b0 b1) (0 0).
  const __m256i gather = _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1, 0, 1, 6, 7, 2, 3, 8, 9,
                                          4, 5, 10, 11, -1, -1, -1, -1);
  const int steps = t.taps / 2;
  int x = 0;
  // Stops before an odd last pixel and returns where it stopped, for the SSE2 kernel to finish the
  // row.
  for (; x + 2 <= t.out; x += 2) {
    const std::int16_t* p0 = j.line + static_cast<std::size_t>(t.first[x]) * 3;
    const std::int16_t* p1 = j.line + static_cast<std::size_t>(t.first[x + 1]) * 3;
    const auto* wp = reinterpret_cast<const __m256i*>(&t.pairs_x2[static_cast<std::size_t>(x / 2) * steps * 8]);
    __m256i acc = zero;
    for (int k = 0; k < steps; ++k, p0 += 6, p1 += 6) {
      const __m256i v =
          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0))),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1)), 1);
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_shuffle_epi8(v, gather), _mm256_loadu_si256(wp + k)));
    }
    acc = _mm256_srai_epi32(_mm256_add_epi32(acc, round), kHorizontalShift);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(acc, zero), zero);
    // The low lane holds pixel x and the high lane pixel x + 1.
    store_pixel(j, x, static_cast<std::uint32_t>(_mm256_cvtsi256_si32(bytes)));
    store_pixel(j, x + 1, static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1))));
  }
  return x;
}
#endif

}  // namespace

// SSE2 is chosen whenever it was compiled in and path is not portable. AVX2 also needs
// Path::fastest and a CPU that reports it at run time. The cast keeps path from counting as unused
// when neither kernel is compiled in.
LanczosResampler::LanczosResampler(Path path, int threads) : kernel_(Kernel::portable), threads_(std::max(1, threads)) {
#if VELQUORA_LANCZOS_SSE2
  if (path != Path::portable) kernel_ = Kernel::sse2;
#endif
#if VELQUORA_LANCZOS_AVX2
  if (path == Path::fastest && __builtin_cpu_supports("avx2")) kernel_ = Kernel::avx2;
#endif
  (void)path;
}

LanczosResampler::~LanczosResampler() {
  // Bands a helper is still running finish before the tables and scratch they use are destroyed.
  end_streamed(false);
}

int LanczosResampler::default_threads() noexcept {
  // At most four threads per resample, whatever the CPU count.
  return std::clamp(usable_cpus(), 1, 4);
}

const char* LanczosResampler::kernel_name() const noexcept {
  switch (kernel_) {
    case Kernel::avx2:
      return "avx2";
    case Kernel::sse2:
      return "sse2";
    case Kernel::portable:
      break;
  }
  return "portable";
}

void LanczosResampler::vertical_row(Scratch& scratch, const std::uint8_t* src, std::size_t src_stride, int src_h,
                                    int row_len, int y) const noexcept {
  const int taps = v_.taps;
  const int first = v_.first[static_cast<std::size_t>(y)];
  for (int k = 0; k < taps; ++k) {
    // Padding taps weigh nothing; any valid row will do for them.
    const int r = std::min(first + k, src_h - 1);
    scratch.rows[static_cast<std::size_t>(k)] = src + static_cast<std::size_t>(r) * src_stride;
  }
  const VerticalJob job{scratch.rows.data(),
                        &v_.weights[static_cast<std::size_t>(y) * taps],
                        &v_.pairs[static_cast<std::size_t>(y) * taps / 2],
                        taps,
                        row_len,
                        scratch.line.data()};
  int x = 0;
#if VELQUORA_LANCZOS_AVX2
  // Each kernel continues at the column where the wider one stopped. With AVX2, a 100-byte row
  // sends columns 0-95 to AVX2 in three steps of 32, none to SSE2 since 96 + 16 > 100, and 96-99
  // to the portable loop.
  if (kernel_ == Kernel::avx2) x = vertical_avx2(job, x);
#endif
#if VELQUORA_LANCZOS_SSE2
  if (kernel_ != Kernel::portable) x = vertical_sse2(job, x);
#endif
  vertical_portable(job, x);
}

void LanczosResampler::horizontal_row(const Scratch& scratch, std::uint8_t* out) const noexcept {
  const HorizontalJob job{scratch.line.data(), &h_, out};
  int x = 0;
#if VELQUORA_LANCZOS_AVX2
  if (kernel_ == Kernel::avx2) x = horizontal_avx2(job);
#endif
#if VELQUORA_LANCZOS_SSE2
  // The SSE2 kernel does every remaining pixel one at a time, so the portable loop is reached only
  // without SSE2.
  if (kernel_ != Kernel::portable) {
    horizontal_sse2(job, x, h_.out);
    return;
  }
#endif
  horizontal_portable(job, x, h_.out);
}

void LanczosResampler::resize_rows(Scratch& scratch, const std::uint8_t* src, std::size_t src_stride, int src_h,
                                   int row_len, std::uint8_t* dst, std::size_t dst_stride, int y_begin,
                                   int y_end) const noexcept {
  // Vertical first: while shrinking, the cheap contiguous pass does the
  // larger share of the work and the horizontal pass runs on output rows only.
  for (int y = y_begin; y < y_end; ++y) {
    vertical_row(scratch, src, src_stride, src_h, row_len, y);
    horizontal_row(scratch, dst + static_cast<std::size_t>(y) * dst_stride);
  }
}

std::size_t LanczosResampler::prepare(int src_w, int src_h, int dst_w, int dst_h) {
  if (src_w < 1 || src_h < 1 || dst_w < 1 || dst_h < 1) throw std::invalid_argument("resample size must be at least 1");
  // Tables are rebuilt only when a size changes, so a stream of equally sized frames builds them
  // once; table_builds_ counts the rebuilds.
  if (h_.in != src_w || h_.out != dst_w) {
    h_ = build_table(src_w, dst_w);
    ++table_builds_;
  }
  if (v_.in != src_h || v_.out != dst_h) {
    v_ = build_table(src_h, dst_h);
    ++table_builds_;
  }
  // The pool is made once, the first time an output is tall enough for two bands, and is kept for
  // every later frame.
  if (threads_ > 1 && dst_h >= 2 * kMinBandRows && !pool_) {
    pool_ = std::make_unique<BandPool>(threads_ - 1);
    helpers_started_ += pool_->helpers();
  }
  const std::size_t workers = pool_ ? static_cast<std::size_t>(pool_->helpers()) + 1 : 1;
  // Zero-weight padding taps may reach past the last pixel, and the SIMD
  // loads read a few values beyond the pixels they use.
  const std::size_t line_len = static_cast<std::size_t>(src_w + h_.taps + 2) * 3 + 8;
  // Scratch only grows, with one entry per worker number, so a worker number indexes it directly.
  if (scratch_.size() < workers) scratch_.resize(workers);
  for (Scratch& s : scratch_) {
    if (s.line.size() < line_len) s.line.assign(line_len, 0);
    s.rows.resize(static_cast<std::size_t>(v_.taps));
  }
  return workers;
}

void LanczosResampler::resize(const std::uint8_t* src, int src_w, int src_h, std::size_t src_stride, std::uint8_t* dst,
                              int dst_w, int dst_h, std::size_t dst_stride) {
  end_streamed(false);
  const std::size_t workers = prepare(src_w, src_h, dst_w, dst_h);
  const int row_len = src_w * 3;
  // A few bands per thread, so that a thread the system runs late leaves
  // only small pieces for the others to take.
  const int bands = workers > 1 ? std::clamp(dst_h / kMinBandRows, 1, threads_ * kBandsPerThread) : 1;
  if (bands == 1) {
    resize_rows(scratch_[0], src, src_stride, src_h, row_len, dst, dst_stride, 0, dst_h);
    return;
  }
  // Bands of consecutive rows: neighbouring output rows share most of their
  // source rows, which then stay in the cache of the thread doing the band.
  pool_->run(bands, [&](int band, int worker) {
    // Integer division spreads the rows evenly: 10 rows in 3 bands gives [0, 3), [3, 6) and [6,
    // 10).
    const int y_begin = static_cast<int>(static_cast<long long>(dst_h) * band / bands);
    const int y_end = static_cast<int>(static_cast<long long>(dst_h) * (band + 1) / bands);
    // worker selects that thread's own scratch, so no two threads share a line or a set of row
    // pointers.
    resize_rows(scratch_[static_cast<std::size_t>(worker)], src, src_stride, src_h, row_len, dst, dst_stride, y_begin,
                y_end);
  });
}

void LanczosResampler::begin_streamed(const std::uint8_t* src, int src_w, int src_h, std::size_t src_stride,
                                      std::uint8_t* dst, int dst_w, int dst_h, std::size_t dst_stride) {
  end_streamed(false);
  // Cleared before prepare, which can throw, so that streamed_rows_done never reports an earlier
  // frame as complete.
  streamed_.complete = false;
  const std::size_t workers = prepare(src_w, src_h, dst_w, dst_h);
  Streamed& job = streamed_;
  job.src = src;
  job.src_stride = src_stride;
  job.src_h = src_h;
  job.row_len = src_w * 3;
  job.dst = dst;
  job.dst_stride = dst_stride;
  job.dst_h = dst_h;
  job.on_pool = workers > 1;
  job.bands = job.on_pool ? std::clamp(dst_h / kMinBandRows, 1, threads_ * kBandsPerThread) : 1;
  job.needs.resize(static_cast<std::size_t>(job.bands));
  for (int band = 0; band < job.bands; ++band) {
    // needs[band] is how many decoded source rows the band waits for: its last output row's first
    // tap plus taps, at most src_h. A first of 40 with 8 taps gives 48.
    const int y_last = static_cast<int>(static_cast<long long>(dst_h) * (band + 1) / job.bands) - 1;
    // Padding taps read their rows too (at zero weight).
    job.needs[static_cast<std::size_t>(band)] =
        y_last < 0 ? 0 : std::min(src_h, v_.first[static_cast<std::size_t>(y_last)] + v_.taps);
  }
  // Helpers are woken for a batch of bands at a time, a few times a frame:
  // a wake-up per band would cost the decoding thread a system call each.
  job.batch = std::max(1, job.bands / kBatchesPerFrame);
  job.ready_bands = 0;
  job.released = 0;
  job.done_prefix = 0;
  job.complete = false;
  // The flag array is replaced only when more bands are needed than it holds; otherwise it is
  // reused.
  if (band_done_size_ < job.bands) {
    // bands lies in [1, threads_ * kBandsPerThread].
    const auto flags = static_cast<std::size_t>(std::clamp(job.bands, 1, threads_ * kBandsPerThread));
    band_done_ = std::make_unique<std::atomic<bool>[]>(flags);
    band_done_size_ = job.bands;
  }
  // Relaxed stores are enough here: the pool's mutex, taken in start and by each helper before it
  // runs a band, orders these stores first.
  for (int band = 0; band < job.bands; ++band)
    band_done_[static_cast<std::size_t>(band)].store(false, std::memory_order_relaxed);
  job.active = true;
  // Nothing is released yet; source_rows_ready hands out bands as decoded rows arrive.
  if (job.on_pool) pool_->start(job.bands, 0, streamed_job_);
}

void LanczosResampler::streamed_band(int band, int worker) noexcept {
  const Streamed& job = streamed_;
  const int y_begin = static_cast<int>(static_cast<long long>(job.dst_h) * band / job.bands);
  const int y_end = static_cast<int>(static_cast<long long>(job.dst_h) * (band + 1) / job.bands);
  // A band is handed out only once every source row it reads is final.
  resize_rows(scratch_[static_cast<std::size_t>(worker)], job.src, job.src_stride, job.src_h, job.row_len, job.dst,
              job.dst_stride, y_begin, y_end);
  // The release store pairs with the acquire load in streamed_rows_done, so a caller that sees the
  // flag also sees the band's pixels.
  band_done_[static_cast<std::size_t>(band)].store(true, std::memory_order_release);
}

int LanczosResampler::streamed_rows_done() noexcept {
  Streamed& job = streamed_;
  if (job.complete) return job.dst_h;
  // Without the pool every row is made inside end_streamed, and an inactive job has no rows, so
  // both report 0.
  if (!job.active || !job.on_pool) return 0;
  // Only an unbroken prefix of finished bands counts: with bands 0 and 2 done but not band 1, one
  // band is reported.
  while (job.done_prefix < job.bands &&
         band_done_[static_cast<std::size_t>(job.done_prefix)].load(std::memory_order_acquire))
    ++job.done_prefix;
  // Converts the prefix to output rows by the same split as the bands: 10 rows in 3 bands with a
  // prefix of 2 gives 6.
  return static_cast<int>(static_cast<long long>(job.dst_h) * job.done_prefix / job.bands);
}

void LanczosResampler::source_rows_ready(int rows) noexcept {
  Streamed& job = streamed_;
  if (!job.active || !job.on_pool) return;
  while (job.ready_bands < job.bands && job.needs[static_cast<std::size_t>(job.ready_bands)] <= rows) ++job.ready_bands;
  // Releases once a whole batch has gathered, or at once when the last band is ready, so the final
  // bands never wait for a batch to fill.
  if (job.ready_bands - job.released >= job.batch || (job.ready_bands == job.bands && job.released < job.bands)) {
    job.released = job.ready_bands;
    pool_->release(job.released);
  }
}

long long LanczosResampler::helper_wakeups() const noexcept {
  return pool_ ? pool_->wakeups() : 0;
}

void LanczosResampler::end_streamed(bool complete) noexcept {
  Streamed& job = streamed_;
  if (!job.active) return;
  job.active = false;
  job.complete = complete;
  if (!job.on_pool) {
    // Without the pool the whole picture is resampled here, once every source row is in; a stopped
    // frame does nothing.
    if (complete)
      resize_rows(scratch_[0], job.src, job.src_stride, job.src_h, job.row_len, job.dst, job.dst_stride, 0, job.dst_h);
    return;
  }
  // Given up: bands not handed out yet would read rows that never came.
  pool_->finish(complete);
}

void LanczosResampler::resize(const RgbImage& src, RgbImage& dst, int dst_w, int dst_h) {
  // The buffer must hold height full rows, because the raw resize reads all of them.
  if (src.empty() || src.pixels.size() < src.stride() * static_cast<std::size_t>(src.height))
    throw std::invalid_argument("resample of an empty picture");
  // Resizing dst would reallocate the very pixels being read.
  if (&src == &dst) throw std::invalid_argument("resample into its own source");
  if (dst_w < 1 || dst_h < 1) throw std::invalid_argument("resample size must be at least 1");
  dst.width = dst_w;
  dst.height = dst_h;
  // Every output row is written below, so the old contents need no clearing.
  dst.pixels.resize(dst.stride() * static_cast<std::size_t>(dst_h));
  resize(src.pixels.data(), src.width, src.height, src.stride(), dst.pixels.data(), dst_w, dst_h, dst.stride());
}

}  // namespace velquora::imaging
