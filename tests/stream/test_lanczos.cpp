/*
 * Checks the Lanczos-3 resampler against a double-precision reference built straight from the
 * filter's definition, and checks its vector and portable paths against each other. random_picture
 * gives seeded noise, resample runs one resize on a fresh LanczosResampler with a chosen path, and
 * max_abs_diff measures the largest per-channel difference. The parameterised suite runs each
 * property over sizes that shrink, enlarge, keep, or collapse to one row, column or pixel. Single
 * tests then cover stripes, ringing, row strides, channel swapping, table caching, rejected input
 * and how prepare_display_frame fits a frame into a label.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "stream/frame_fit.h"
#include "stream/lanczos.h"

namespace velquora::stream {
namespace {

// Uniform noise over 0 to 255 in all three channels, so every pixel differs from its neighbours
// and any error in a weight shows.
cv::Mat random_picture(int w, int h, unsigned seed) {
  cv::Mat m(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// A new resampler for each call, so its cached tables never carry over from one test case to
// another.
cv::Mat resample(const cv::Mat& src, int w, int h,
                 LanczosResampler::Path path = LanczosResampler::Path::fastest) {
  LanczosResampler r(path);
  cv::Mat dst;
  r.resize(src, dst, w, h);
  return dst;
}

int max_abs_diff(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.size(), b.size());
  EXPECT_EQ(a.type(), b.type());
  // 256 is more than any 8-bit difference can be, so on mismatched sizes or types every tolerance
  // check fails as well.
  if (a.size() != b.size() || a.type() != b.type()) return 256;
  return static_cast<int>(cv::norm(a, b, cv::NORM_INF));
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
    // Pixel centres are matched at half-pixel offsets: for 217 to 81 the scale is about 2.68, so
    // output 0 centres on source 0.84 and its taps run from -7 to 8, with the ones below 0 clamped
    // to the edge.
    const double centre = (i + 0.5) * scale - 0.5;
    double sum = 0.0;
    for (int j = static_cast<int>(std::floor(centre - 3 * widen)); j <= centre + 3 * widen; ++j) {
      const double w = kernel((j - centre) / widen);
      // Clamping the index repeats the edge pixel, and its weight is still counted, so it adds to
      // that pixel's share.
      table[static_cast<std::size_t>(i)].emplace_back(std::clamp(j, 0, in - 1), w);
      sum += w;
    }
    // Normalising makes the weights sum to one, so a flat colour stays that colour even after the
    // kernel is cut off at three lobes.
    for (auto& [j, w] : table[static_cast<std::size_t>(i)]) w /= sum;
  }
  return table;
}

cv::Mat reference_resample(const cv::Mat& src, int w, int h) {
  const auto wx = reference_weights(src.cols, w);
  const auto wy = reference_weights(src.rows, h);
  cv::Mat rows(h, src.cols, CV_64FC3, cv::Scalar::all(0));
  // First pass: each output row, for every source column, kept in doubles so no rounding happens
  // between the two passes.
  for (int y = 0; y < h; ++y)
    for (auto [sy, weight] : wy[static_cast<std::size_t>(y)])
      for (int x = 0; x < src.cols; ++x)
        for (int c = 0; c < 3; ++c)
          rows.at<cv::Vec3d>(y, x)[c] += weight * src.at<cv::Vec3b>(sy, x)[c];
  cv::Mat out(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (auto [sx, weight] : wx[static_cast<std::size_t>(x)]) v += weight * rows.at<cv::Vec3d>(y, sx)[c];
        // Only the final value is rounded and clamped to 0 to 255, which is where the ringing
        // around an edge gets cut off.
        out.at<cv::Vec3b>(y, x)[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
  return out;
}

// One source and target size for the parameterised suite.
struct SizeCase {
  int src_w, src_h, dst_w, dst_h;
};

// Lets gtest print each case as its sizes in test names and failure output.
void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.src_w << "x" << c.src_h << " -> " << c.dst_w << "x" << c.dst_h;
}

class LanczosSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LanczosSizes, MatchesTheExactFilterWithinOne) {
  const auto [sw, sh, dw, dh] = GetParam();
  // The seed comes from the size, so each case gets different noise that is the same on every run.
  const cv::Mat src = random_picture(sw, sh, static_cast<unsigned>(sw * 7919 + sh));
  const cv::Mat expected = reference_resample(src, dw, dh);
  // A tolerance of one allows for rounding in the resampler's own arithmetic.
  EXPECT_LE(max_abs_diff(resample(src, dw, dh), expected), 1);
}

// The three paths must agree to the bit, not just within rounding, so an output never depends on
// the CPU it runs on.
TEST_P(LanczosSizes, VectorAndPortablePathsAgreeExactly) {
  const auto [sw, sh, dw, dh] = GetParam();
  const cv::Mat src = random_picture(sw, sh, static_cast<unsigned>(sh * 31 + sw));
  const cv::Mat portable = resample(src, dw, dh, LanczosResampler::Path::portable);
  for (auto path : {LanczosResampler::Path::fastest, LanczosResampler::Path::sse2})
    EXPECT_EQ(max_abs_diff(resample(src, dw, dh, path), portable), 0)
        << LanczosResampler(path).kernel_name();
}

// Weights that sum to one must keep a flat picture flat, including the white and black ends where
// a sum over one would clamp.
TEST_P(LanczosSizes, FlatColourStaysFlat) {
  const auto [sw, sh, dw, dh] = GetParam();
  for (const cv::Scalar& colour : {cv::Scalar(0, 0, 0), cv::Scalar(255, 255, 255), cv::Scalar(12, 200, 77)}) {
    const cv::Mat src(sh, sw, CV_8UC3, colour);
    const cv::Mat expected(dh, dw, CV_8UC3, colour);
    EXPECT_LE(max_abs_diff(resample(src, dw, dh), expected), 1);
  }
}

// The cases cover shrinking, enlarging, both at once, equal size, a single row, column or pixel,
// support far wider than the target, and widths that leave a remainder after vector-sized steps.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LanczosSizes,
    ::testing::Values(SizeCase{217, 181, 81, 68},    // shrink both ways
                      SizeCase{50, 40, 123, 97},     // enlarge both ways
                      SizeCase{61, 200, 150, 47},    // enlarge across, shrink down
                      SizeCase{29, 23, 29, 23},      // same size
                      SizeCase{1, 50, 1, 17},        // one column
                      SizeCase{40, 1, 9, 1},         // one row
                      SizeCase{1, 1, 7, 5},          // one pixel enlarged
                      SizeCase{3, 3, 1, 1},          // down to one pixel
                      SizeCase{300, 7, 2, 3},        // very wide support
                      SizeCase{6, 5, 17, 16},        // vector tail and padding
                      SizeCase{75, 33, 1, 2}));      // odd widths on every pass

// At equal size each output centre falls on a source pixel, where the kernel is one and every
// other tap is zero, so the copy is exact.
TEST(Lanczos, SameSizeIsTheIdentity) {
  const cv::Mat src = random_picture(33, 19, 5);
  EXPECT_EQ(max_abs_diff(resample(src, 33, 19), src), 0);
}

// 1-pixel black and white columns at 1080 -> 405: a fixed 8-tap kernel turns
// them into heavy moire, a kernel widened by the factor into flat grey.
TEST(Lanczos, ShrinkingFineStripesGivesEvenGrey) {
  // Alternating 0 and 255 columns, the finest detail a picture can hold.
  cv::Mat stripes(24, 1080, CV_8UC3);
  for (int x = 0; x < stripes.cols; ++x)
    stripes.col(x).setTo(cv::Scalar::all(x % 2 ? 255 : 0));
  // Shrinking 1080 to 405 is a factor of about 2.67, so each output pixel has to average several
  // stripes.
  const cv::Mat out = resample(stripes, 405, 9);
  cv::Scalar mean, stddev;
  cv::meanStdDev(out.reshape(1), mean, stddev);
  // The result must sit near the mean 127.5 with little spread, rather than swinging between light
  // and dark.
  EXPECT_NEAR(mean[0], 127.5, 3.0);
  EXPECT_LT(stddev[0], 5.0);
}

TEST(Lanczos, EnlargedEdgeRingsOnlySlightly) {
  // A step from 64 to 192 enlarged twice: Lanczos-3 rings by about a tenth
  // of the step, and the ends stay at the two levels.
  cv::Mat step(4, 40, CV_8UC3, cv::Scalar::all(64));
  // The edge is at column 20 of 40, so after doubling it falls at column 40 of 80.
  step.colRange(20, 40).setTo(cv::Scalar::all(192));
  const cv::Mat out = resample(step, 80, 8);
  // Row 3, read through channel 0 only, at a stride of three bytes per pixel.
  const auto* row = out.ptr<std::uint8_t>(3);
  EXPECT_EQ(row[0], 64);
  EXPECT_EQ(row[3 * 79], 192);
  for (int x = 0; x < 80; ++x) {
    // The limit of 16 is an eighth of the 128 step, which leaves room for ringing of about a tenth
    // of it.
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

// A step across the full 0 to 255 range enlarged three times rings below 0 and above 255; those
// values must clamp, not wrap round to the far end.
TEST(Lanczos, RingingAtFullRangeIsClampedNotWrapped) {
  cv::Mat step(2, 20, CV_8UC3, cv::Scalar::all(0));
  step.colRange(10, 20).setTo(cv::Scalar::all(255));
  const cv::Mat out = resample(step, 60, 2);
  const auto* row = out.ptr<std::uint8_t>(0);
  // The edge falls near column 30, so these pixels lie on the dark side.
  for (int x = 0; x < 25; ++x) EXPECT_LE(row[3 * x], 40) << x;  // undershoot clamps at 0
  for (int x = 35; x < 60; ++x) EXPECT_GE(row[3 * x], 215) << x;  // overshoot clamps at 255
}

TEST(Lanczos, ReadsRowsThroughTheirStride) {
  const cv::Mat big = random_picture(120, 90, 77);
  // A region of a larger picture whose rows lie a full row of the larger picture apart, not packed
  // together.
  const cv::Mat roi = big(cv::Rect(13, 7, 61, 53));  // not continuous
  ASSERT_FALSE(roi.isContinuous());
  // Compared with a packed copy of the same pixels, any read that ignores the stride would show.
  EXPECT_EQ(max_abs_diff(resample(roi, 29, 71), resample(roi.clone(), 29, 71)), 0);
}

TEST(Lanczos, SwappingRedAndBlueOnOutputEqualsConvertingFirst) {
  const cv::Mat bgr = random_picture(97, 133, 3);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  LanczosResampler r;
  cv::Mat swapped;
  // Swapping red and blue on output must give exactly what resampling a picture already converted
  // would give.
  r.resize(bgr, swapped, 40, 55, /*swap_red_blue=*/true);
  EXPECT_EQ(max_abs_diff(swapped, resample(rgb, 40, 55)), 0);
}

// The first resize at a size builds its tables, a second picture at the same size reuses them, and
// changing only the width adds exactly one build.
TEST(Lanczos, TablesAreBuiltOncePerSize) {
  const cv::Mat a = random_picture(64, 48, 1);
  const cv::Mat b = random_picture(64, 48, 2);
  LanczosResampler r;
  cv::Mat out;
  r.resize(a, out, 30, 20);
  EXPECT_EQ(r.table_builds(), 2);
  r.resize(b, out, 30, 20);
  EXPECT_EQ(r.table_builds(), 2);
  // The cached tables must not leak into another size.
  r.resize(b, out, 31, 20);
  EXPECT_EQ(r.table_builds(), 3);
  // After the width changes the output must match a fresh resampler's, so no table from the old
  // size is used.
  EXPECT_EQ(max_abs_diff(out, resample(b, 31, 20)), 0);
}

TEST(Lanczos, RejectsWhatItCannotResample) {
  LanczosResampler r;
  cv::Mat out;
  // Single-channel input, a zero target width and an empty source each throw rather than produce a
  // frame.
  EXPECT_THROW(r.resize(cv::Mat(10, 10, CV_8UC1), out, 5, 5), std::invalid_argument);
  EXPECT_THROW(r.resize(cv::Mat(10, 10, CV_8UC3), out, 0, 5), std::invalid_argument);
  EXPECT_THROW(r.resize(cv::Mat(), out, 5, 5), std::invalid_argument);
}

// A 540 by 960 BGR frame is fitted into a 400 by 500 label and converted to packed RGB.
TEST(PrepareDisplayFrame, ConvertsToRgbAndFitsTheLabel) {
  const cv::Mat bgr = random_picture(540, 960, 11);
  LanczosResampler r;
  const auto frame = prepare_display_frame(bgr, 400, 500, r);
  ASSERT_TRUE(frame);
  // The width 281 matches 540 times 500 over 960, which is 281.25, and 59 matches half of the 119
  // columns left over, with both rounded down.
  EXPECT_EQ(frame->box, (DisplayBox{59, 0, 281, 500}));
  ASSERT_EQ(frame->width, 281);
  ASSERT_EQ(frame->height, 500);
  ASSERT_EQ(frame->rgb.size(), 281u * 500u * 3u);

  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const cv::Mat expected = resample(rgb, 281, 500);
  // Wraps the frame's bytes without copying, so they can be compared as a picture.
  const cv::Mat got(500, 281, CV_8UC3, const_cast<std::uint8_t*>(frame->rgb.data()));
  EXPECT_EQ(max_abs_diff(got, expected), 0);
}

TEST(PrepareDisplayFrame, DropsWhatFitFrameDrops) {
  LanczosResampler r;
  const cv::Mat bgr = random_picture(540, 960, 12);
  // A label 10 wide gives nothing while 11 gives a frame; a zero-sized label and an empty frame
  // give nothing either.
  EXPECT_FALSE(prepare_display_frame(bgr, 10, 500, r));
  EXPECT_FALSE(prepare_display_frame(bgr, 0, 0, r));
  EXPECT_FALSE(prepare_display_frame(cv::Mat(0, 0, CV_8UC3), 400, 500, r));
  EXPECT_TRUE(prepare_display_frame(bgr, 11, 500, r));
  // Four-channel input is not dropped quietly but throws the resampler's invalid_argument.
  EXPECT_THROW(prepare_display_frame(cv::Mat(20, 20, CV_8UC4), 400, 500, r), std::invalid_argument);
}

}  // namespace
}  // namespace velquora::stream
