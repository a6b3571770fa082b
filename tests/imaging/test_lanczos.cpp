#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "imaging/band_pool.h"
#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"
#include "random_picture.h"

namespace velquora::imaging {
namespace {

using velquora::testing::random_picture;

RgbImage flat_picture(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage m(w, h);
  for (std::size_t i = 0; i < m.pixels.size(); i += 3) {
    m.pixels[i] = r;
    m.pixels[i + 1] = g;
    m.pixels[i + 2] = b;
  }
  return m;
}

// Sets columns [x0, x1) of every row to grey v.
void fill_columns(RgbImage& m, int x0, int x1, std::uint8_t v) {
  for (int y = 0; y < m.height; ++y) std::fill(m.row(y) + 3 * x0, m.row(y) + 3 * x1, v);
}

RgbImage resample(const RgbImage& src, int w, int h, LanczosResampler::Path path = LanczosResampler::Path::fastest,
                  int threads = LanczosResampler::default_threads()) {
  LanczosResampler r(path, threads);
  RgbImage dst;
  r.resize(src, dst, w, h);
  return dst;
}

int max_abs_diff(const RgbImage& a, const RgbImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
  int d = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) d = std::max(d, std::abs(a.pixels[i] - b.pixels[i]));
  return d;
}

// Straight from the definition, in double precision: Lanczos-3 stretched by
// the reduction factor, source samples beyond the border repeating the edge
// pixel, weights normalised, one direction after the other.
std::vector<std::vector<std::pair<int, double>>> reference_weights(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(1.0, scale);
  auto kernel = [](double x) {
    if (x == 0.0) return 1.0;
    if (std::fabs(x) >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return (std::sin(px) / px) * (std::sin(px / 3.0) / (px / 3.0));
  };
  std::vector<std::vector<std::pair<int, double>>> table(static_cast<std::size_t>(out));
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    double sum = 0.0;
    for (int j = static_cast<int>(std::floor(centre - 3 * widen)); j <= centre + 3 * widen; ++j) {
      const double w = kernel((j - centre) / widen);
      table[static_cast<std::size_t>(i)].emplace_back(std::clamp(j, 0, in - 1), w);
      sum += w;
    }
    for (auto& [j, w] : table[static_cast<std::size_t>(i)]) w /= sum;
  }
  return table;
}

RgbImage reference_resample(const RgbImage& src, int w, int h) {
  const auto wx = reference_weights(src.width, w);
  const auto wy = reference_weights(src.height, h);
  const std::size_t row_len = src.stride();
  std::vector<double> rows(static_cast<std::size_t>(h) * row_len, 0.0);
  for (int y = 0; y < h; ++y)
    for (auto [sy, weight] : wy[static_cast<std::size_t>(y)])
      for (std::size_t i = 0; i < row_len; ++i)
        rows[static_cast<std::size_t>(y) * row_len + i] += weight * src.row(sy)[i];
  RgbImage out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (auto [sx, weight] : wx[static_cast<std::size_t>(x)])
          v += weight * rows[static_cast<std::size_t>(y) * row_len + 3 * static_cast<std::size_t>(sx) + c];
        out.row(y)[3 * x + c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

struct SizeCase {
  int src_w, src_h, dst_w, dst_h;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h;
}

class LanczosSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LanczosSizes, MatchesTheExactFilterWithinOne) {
  const auto [sw, sh, dw, dh] = GetParam();
  const RgbImage src = random_picture(sw, sh, static_cast<unsigned>(sw * 7919 + sh));
  const RgbImage expected = reference_resample(src, dw, dh);
  EXPECT_LE(max_abs_diff(resample(src, dw, dh), expected), 1);
}

TEST_P(LanczosSizes, VectorAndPortablePathsAgreeExactly) {
  const auto [sw, sh, dw, dh] = GetParam();
  const RgbImage src = random_picture(sw, sh, static_cast<unsigned>(sh * 31 + sw));
  const RgbImage portable = resample(src, dw, dh, LanczosResampler::Path::portable);
  for (auto path : {LanczosResampler::Path::fastest, LanczosResampler::Path::sse2})
    EXPECT_EQ(max_abs_diff(resample(src, dw, dh, path), portable), 0) << LanczosResampler(path).kernel_name();
}

// Split across threads or not, every row is computed alike.
TEST_P(LanczosSizes, AnyThreadCountGivesTheSamePixels) {
  const auto [sw, sh, dw, dh] = GetParam();
  const RgbImage src = random_picture(sw, sh, static_cast<unsigned>(sw + sh * 101));
  const RgbImage alone = resample(src, dw, dh, LanczosResampler::Path::fastest, 1);
  for (int threads : {2, 3, 4, 7}) {
    EXPECT_EQ(max_abs_diff(resample(src, dw, dh, LanczosResampler::Path::fastest, threads), alone), 0)
        << threads << " threads";
  }
}

TEST_P(LanczosSizes, FlatColourStaysFlat) {
  const auto [sw, sh, dw, dh] = GetParam();
  for (const auto& [r, g, b] : {std::array<std::uint8_t, 3>{0, 0, 0}, std::array<std::uint8_t, 3>{255, 255, 255},
                                std::array<std::uint8_t, 3>{12, 200, 77}}) {
    EXPECT_LE(max_abs_diff(resample(flat_picture(sw, sh, r, g, b), dw, dh), flat_picture(dw, dh, r, g, b)), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LanczosSizes,
                         ::testing::Values(SizeCase{217, 181, 81, 68},  // shrink both ways
                                           SizeCase{50, 40, 123, 97},   // enlarge both ways
                                           SizeCase{61, 200, 150, 47},  // enlarge across, shrink down
                                           SizeCase{29, 23, 29, 23},    // same size
                                           SizeCase{1, 50, 1, 17},      // one column
                                           SizeCase{40, 1, 9, 1},       // one row
                                           SizeCase{1, 1, 7, 5},        // one pixel enlarged
                                           SizeCase{3, 3, 1, 1},        // down to one pixel
                                           SizeCase{300, 7, 2, 3},      // very wide support
                                           SizeCase{6, 5, 17, 16},      // vector tail and padding
                                           SizeCase{75, 33, 1, 2},      // odd widths on every pass
                                           SizeCase{90, 300, 37, 131},  // bands of unequal height
                                           SizeCase{20, 40, 9, 200}));  // tall and narrow: many short rows

// Phone frames into the mirror's label, the reader's own work.
TEST(Lanczos, PhoneFramesGiveTheSamePixelsOnOneThreadOrFour) {
  for (const SizeCase c :
       {SizeCase{1080, 2400, 405, 900}, SizeCase{720, 1600, 405, 900}, SizeCase{1080, 2400, 281, 625}}) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const RgbImage src = random_picture(c.src_w, c.src_h, 9);
    EXPECT_EQ(max_abs_diff(resample(src, c.dst_w, c.dst_h, LanczosResampler::Path::fastest, 4),
                           resample(src, c.dst_w, c.dst_h, LanczosResampler::Path::fastest, 1)),
              0);
  }
}

// A streamed resize whose source rows are written only just before they are
// announced, as a decoder writes them: rows not yet announced hold noise, so
// a band filtered before all its rows were in would come out different.
struct StreamedRun {
  RgbImage out;
  bool rows_done_held = true;  // rows reported done never changed later
  bool rows_done_grew = true;  // never shrank, never passed the height
};

StreamedRun streamed_resize(LanczosResampler& r, const RgbImage& src, int dst_w, int dst_h, int chunk) {
  StreamedRun run;
  RgbImage arriving = random_picture(src.width, src.height, 77);
  run.out = RgbImage(dst_w, dst_h);
  r.begin_streamed(arriving.pixels.data(), src.width, src.height, src.stride(), run.out.pixels.data(), dst_w, dst_h,
                   run.out.stride());
  std::vector<std::pair<int, std::vector<std::uint8_t>>> seen;  // rows done, and their bytes then
  int last_done = 0;
  for (int y = 0; y < src.height; y += chunk) {
    const int end = std::min(src.height, y + chunk);
    std::copy(src.row(y), src.row(0) + src.stride() * end, arriving.row(y));
    r.source_rows_ready(end);
    // Now and then the helpers get time to take every band they may: one
    // that took a band too early would read rows of noise.
    if ((y / chunk) % std::max(1, src.height / chunk / 6) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int done = r.streamed_rows_done();
    if (done < last_done || done > dst_h) run.rows_done_grew = false;
    if (done > last_done)
      seen.emplace_back(done, std::vector<std::uint8_t>(run.out.row(0), run.out.row(0) + run.out.stride() * done));
    last_done = std::max(last_done, done);
  }
  r.end_streamed(true);
  if (r.streamed_rows_done() != dst_h) run.rows_done_grew = false;
  for (const auto& [done, bytes] : seen)
    if (!std::equal(bytes.begin(), bytes.end(), run.out.pixels.begin())) run.rows_done_held = false;
  return run;
}

TEST(Lanczos, StreamedRowsGiveTheSamePixelsAsAWholePicture) {
  struct Case {
    SizeCase size;
    int threads;
    int chunk;  // source rows announced at a time
  };
  for (const Case c :
       {Case{{1080, 2400, 405, 900}, 4, 16}, Case{{720, 1600, 405, 900}, 4, 1}, Case{{720, 1600, 405, 900}, 2, 1600},
        Case{{217, 181, 81, 68}, 4, 7}, Case{{50, 40, 123, 97}, 3, 3}, Case{{300, 600, 150, 31}, 4, 5},
        Case{{90, 300, 37, 131}, 1, 9}}) {
    SCOPED_TRACE(::testing::PrintToString(c.size) + " threads " + std::to_string(c.threads) + " chunk " +
                 std::to_string(c.chunk));
    const RgbImage src = random_picture(c.size.src_w, c.size.src_h, 21);
    const RgbImage whole = resample(src, c.size.dst_w, c.size.dst_h, LanczosResampler::Path::fastest, 1);
    LanczosResampler r(LanczosResampler::Path::fastest, c.threads);
    // Twice on one resampler: the second run must not lean on the first.
    for (int pass = 0; pass < 2; ++pass) {
      const StreamedRun run = streamed_resize(r, src, c.size.dst_w, c.size.dst_h, c.chunk);
      EXPECT_EQ(max_abs_diff(run.out, whole), 0) << "pass " << pass;
      EXPECT_TRUE(run.rows_done_grew);
      EXPECT_TRUE(run.rows_done_held) << "a row reported done changed afterwards";
    }
  }
}

TEST(Lanczos, AStreamedResizeGivenUpLeavesTheResamplerReady) {
  const RgbImage src = random_picture(1080, 2400, 3);
  LanczosResampler r(LanczosResampler::Path::fastest, 4);
  RgbImage out(405, 900);
  for (int announced : {0, 1, 1200, 2399}) {
    SCOPED_TRACE(announced);
    r.begin_streamed(src.pixels.data(), src.width, src.height, src.stride(), out.pixels.data(), out.width, out.height,
                     out.stride());
    r.source_rows_ready(announced);
    // Helpers wait for rows that never come: giving up must not wait with them.
    r.end_streamed(false);
    EXPECT_LT(r.streamed_rows_done(), out.height);
    r.end_streamed(false);  // nothing under way: nothing to do
  }
  // Begun again before the last was ended: the earlier one is given up.
  r.begin_streamed(src.pixels.data(), src.width, src.height, src.stride(), out.pixels.data(), out.width, out.height,
                   out.stride());
  EXPECT_EQ(max_abs_diff(streamed_resize(r, src, 405, 900, 64).out,
                         resample(src, 405, 900, LanczosResampler::Path::fastest, 1)),
            0);
  RgbImage whole;
  r.resize(src, whole, 405, 900);
  EXPECT_EQ(max_abs_diff(whole, resample(src, 405, 900, LanczosResampler::Path::fastest, 1)), 0);
}

TEST(Lanczos, HelperThreadsStartOnceAndOnlyWhenTheyPay) {
  const RgbImage src = random_picture(300, 600, 4);
  LanczosResampler four(LanczosResampler::Path::fastest, 4);
  RgbImage out;
  four.resize(src, out, 50, 2 * LanczosResampler::kMinBandRows - 1);
  EXPECT_EQ(four.helpers_started(), 0) << "too few rows to split";
  for (int frame = 0; frame < 30; ++frame) {
    four.resize(src, out, 150, 300);
    ASSERT_EQ(four.helpers_started(), 3) << "frame " << frame;
  }
  LanczosResampler one(LanczosResampler::Path::fastest, 1);
  one.resize(src, out, 150, 300);
  EXPECT_EQ(one.helpers_started(), 0);
  EXPECT_GE(LanczosResampler::default_threads(), 1);
  EXPECT_LE(LanczosResampler::default_threads(), 4);
}

// The thread count follows the CPUs this process may use (as taskset or a
// cgroup cpuset leave them), not the machine's: on one CPU no helper starts.
TEST(Lanczos, ThreadsFollowTheCpusTheProcessMayUse) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &before)) first = cpu;
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int cpus = usable_cpus();
  const int threads = LanczosResampler::default_threads();
  LanczosResampler r;
  RgbImage out;
  r.resize(random_picture(1080, 2400, 5), out, 405, 900);
  const int helpers = r.helpers_started();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(cpus, 1);
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(helpers, 0);
  EXPECT_EQ(usable_cpus(), CPU_COUNT(&before));
}

// A streamed resize wakes its helpers a few times a frame, whatever the
// pace of its rows (one at a time here, as a decoder gives them): they
// sleep in between instead of looking for rows.
TEST(Lanczos, AStreamedResizeWakesItsHelpersAFewTimesAFrame) {
  const RgbImage src = random_picture(1080, 2400, 6);
  const RgbImage whole = resample(src, 405, 900, LanczosResampler::Path::fastest, 1);
  LanczosResampler r(LanczosResampler::Path::fastest, 4);
  RgbImage out(405, 900);
  constexpr int kFrames = 5;
  for (int frame = 0; frame < kFrames; ++frame) {
    r.begin_streamed(src.pixels.data(), src.width, src.height, src.stride(), out.pixels.data(), out.width, out.height,
                     out.stride());
    for (int rows = 1; rows <= src.height; ++rows) r.source_rows_ready(rows);
    r.end_streamed(true);
    ASSERT_EQ(max_abs_diff(out, whole), 0) << "frame " << frame;
  }
  ASSERT_EQ(r.helpers_started(), 3);
  // Once per batch, and once more for the last bands.
  EXPECT_LE(r.helper_wakeups(), kFrames * (LanczosResampler::kBatchesPerFrame + 1));
  EXPECT_GE(r.helper_wakeups(), kFrames) << "the helpers took part";
}

TEST(Lanczos, SameSizeIsTheIdentity) {
  const RgbImage src = random_picture(33, 19, 5);
  EXPECT_EQ(max_abs_diff(resample(src, 33, 19), src), 0);
}

// 1-pixel black and white columns at 1080 -> 405: a fixed 8-tap kernel turns
// them into heavy moire, a kernel widened by the factor into flat grey.
TEST(Lanczos, ShrinkingFineStripesGivesEvenGrey) {
  RgbImage stripes(1080, 24);
  for (int x = 1; x < stripes.width; x += 2) fill_columns(stripes, x, x + 1, 255);
  const RgbImage out = resample(stripes, 405, 9);
  double sum = 0, sum_sq = 0;
  for (std::uint8_t v : out.pixels) {
    sum += v;
    sum_sq += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(out.pixels.size());
  const double mean = sum / n;
  EXPECT_NEAR(mean, 127.5, 3.0);
  EXPECT_LT(std::sqrt(sum_sq / n - mean * mean), 5.0);
}

TEST(Lanczos, EnlargedEdgeRingsOnlySlightly) {
  // A step from 64 to 192 enlarged twice: Lanczos-3 rings by about a tenth
  // of the step, and the ends stay at the two levels.
  RgbImage step = flat_picture(40, 4, 64, 64, 64);
  fill_columns(step, 20, 40, 192);
  const RgbImage out = resample(step, 80, 8);
  const std::uint8_t* row = out.row(3);
  EXPECT_EQ(row[0], 64);
  EXPECT_EQ(row[3 * 79], 192);
  for (int x = 0; x < 80; ++x) {
    EXPECT_GE(row[3 * x], 64 - 16) << x;
    EXPECT_LE(row[3 * x], 192 + 16) << x;
    if (x < 35) {
      EXPECT_LE(row[3 * x], 64 + 16) << x;
    }
    if (x >= 45) {
      EXPECT_GE(row[3 * x], 192 - 16) << x;
    }
  }
  // Between the plateaus the ramp rises throughout.
  for (int x = 38; x < 41; ++x) EXPECT_LT(row[3 * x], row[3 * (x + 1)]) << x;
}

TEST(Lanczos, RingingAtFullRangeIsClampedNotWrapped) {
  RgbImage step(20, 2);
  fill_columns(step, 10, 20, 255);
  const RgbImage out = resample(step, 60, 2);
  const std::uint8_t* row = out.row(0);
  for (int x = 0; x < 25; ++x) EXPECT_LE(row[3 * x], 40) << x;    // undershoot clamps at 0
  for (int x = 35; x < 60; ++x) EXPECT_GE(row[3 * x], 215) << x;  // overshoot clamps at 255
}

// Rows that are not packed, on both sides: a window into a larger picture
// read, and rows written into a wider one, split across threads.
TEST(Lanczos, ReadsAndWritesRowsThroughTheirStride) {
  const RgbImage big = random_picture(120, 90, 77);
  const int x0 = 13, y0 = 7, w = 61, h = 53;
  RgbImage window(w, h);
  for (int y = 0; y < h; ++y) std::copy_n(big.row(y0 + y) + 3 * x0, window.stride(), window.row(y));
  const RgbImage expected = resample(window, 29, 71, LanczosResampler::Path::fastest, 1);

  const std::size_t dst_stride = 29 * 3 + 17;
  std::vector<std::uint8_t> dst(dst_stride * 71, 0xAB);
  LanczosResampler(LanczosResampler::Path::fastest, 4)
      .resize(big.row(y0) + 3 * x0, w, h, big.stride(), dst.data(), 29, 71, dst_stride);
  for (int y = 0; y < 71; ++y) {
    const std::uint8_t* row = dst.data() + static_cast<std::size_t>(y) * dst_stride;
    ASSERT_TRUE(std::equal(row, row + expected.stride(), expected.row(y))) << "row " << y;
    EXPECT_TRUE(std::all_of(row + expected.stride(), row + dst_stride, [](std::uint8_t v) { return v == 0xAB; }))
        << "row " << y << " wrote past its pixels";
  }
}

TEST(Lanczos, TablesAreBuiltOncePerSize) {
  const RgbImage a = random_picture(64, 48, 1);
  const RgbImage b = random_picture(64, 48, 2);
  LanczosResampler r;
  RgbImage out;
  r.resize(a, out, 30, 20);
  EXPECT_EQ(r.table_builds(), 2);
  r.resize(b, out, 30, 20);
  EXPECT_EQ(r.table_builds(), 2);
  // The cached tables must not leak into another size.
  r.resize(b, out, 31, 20);
  EXPECT_EQ(r.table_builds(), 3);
  EXPECT_EQ(max_abs_diff(out, resample(b, 31, 20)), 0);
}

TEST(Lanczos, RejectsWhatItCannotResample) {
  LanczosResampler r;
  RgbImage out;
  const RgbImage src = random_picture(10, 10, 3);
  EXPECT_THROW(r.resize(RgbImage(), out, 5, 5), std::invalid_argument);
  EXPECT_THROW(r.resize(src, out, 0, 5), std::invalid_argument);
  EXPECT_THROW(r.resize(src, out, 5, -1), std::invalid_argument);
  RgbImage short_of_pixels = src;
  short_of_pixels.pixels.resize(10);
  EXPECT_THROW(r.resize(short_of_pixels, out, 5, 5), std::invalid_argument);
  RgbImage self = src;
  EXPECT_THROW(r.resize(self, self, 5, 5), std::invalid_argument);
}

}  // namespace
}  // namespace velquora::imaging
