// The pixel kernels against libjpeg itself: a picture rebuilt from its
// coefficients must equal libjpeg's own decode byte for byte, on every path;
// and the vector paths against the portable one over every tail length.
// clang-format off: jpeglib.h needs FILE declared first.
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/jpeg_pixels.h"
#include "test_frames.h"

namespace velquora::stream {
namespace {

namespace tf = test_frames;
using Bytes = std::vector<std::uint8_t>;

// Every kernel test runs both paths: index 0 is the fastest path and index 1 the portable one, and
// the tail tests compare the two against each other.
constexpr PixelPath kPaths[] = {PixelPath::fastest, PixelPath::portable};

// ------------------------------------------------------------ libjpeg, as a reference

// A decompressor with the frame's header read.
void open_reference(jpeg_decompress_struct& d, jpeg_error_mgr& err, const Bytes& jpeg) {
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
}

// Decodes with libjpeg's own upsampling and colour conversion, one scanline at a time straight
// into the image rows. The result serves as the byte-exact reference.
RgbImage libjpeg_decode(const Bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  open_reference(d, err, jpeg);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  RgbImage img(static_cast<int>(d.output_width), static_cast<int>(d.output_height));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = img.row(static_cast<int>(d.output_scanline));
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return img;
}

// Holds one colour component as libjpeg stores it. The block grid is padded to whole 8x8 blocks,
// while width and height give the samples that lie inside the picture.
struct Component {
  int blocks_wide = 0, blocks_high = 0;
  int width = 0, height = 0;  // samples that carry picture
  // The quantisation steps, copied from libjpeg's table in the same in-memory order as each
  // block's coefficients.
  std::uint16_t quant[64]{};
  // Holds 64 coefficients per block and blocks_wide blocks per block row, with block rows stored
  // top to bottom.
  std::vector<std::int16_t> coef;  // blocks row after row
};

struct Coefficients {
  int width = 0, height = 0;
  std::vector<Component> comps;
};

// Reads the quantised DCT coefficients without decoding any pixels, so that rebuild can run them
// through the kernels under test.
Coefficients read_coefficients(const Bytes& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  open_reference(d, err, jpeg);
  // Returns one virtual block array per component, indexed like comp_info.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  Coefficients out;
  out.width = static_cast<int>(d.image_width);
  out.height = static_cast<int>(d.image_height);
  for (int c = 0; c < d.num_components; ++c) {
    const jpeg_component_info& ci = d.comp_info[c];
    Component& comp = out.comps.emplace_back();
    comp.blocks_wide = static_cast<int>(ci.width_in_blocks);
    comp.blocks_high = static_cast<int>(ci.height_in_blocks);
    comp.width = static_cast<int>(ci.downsampled_width);
    comp.height = static_cast<int>(ci.downsampled_height);
    for (int k = 0; k < 64; ++k) comp.quant[k] = ci.quant_table->quantval[k];
    for (int by = 0; by < comp.blocks_high; ++by) {
      // Block rows are fetched one at a time from libjpeg's virtual arrays; FALSE requests read
      // access only.
      JBLOCKARRAY rows = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[c],
                                                   static_cast<JDIMENSION>(by), 1, FALSE);
      for (int bx = 0; bx < comp.blocks_wide; ++bx)
        comp.coef.insert(comp.coef.end(), rows[0][bx], rows[0][bx] + 64);
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// The same picture through the kernels: every block transformed, chroma
// upsampled with the edge rows and columns repeated, then converted.
RgbImage rebuild(const Coefficients& co, PixelPath path) {
  // Holds a component's samples with a stride of blocks_wide * 8, covering the whole padded block
  // grid.
  struct Plane {
    std::size_t stride;
    std::vector<std::uint8_t> samples;
    const std::uint8_t* row(int y) const { return samples.data() + static_cast<std::size_t>(y) * stride; }
  };
  std::vector<Plane> planes;
  for (const Component& c : co.comps) {
    Plane& p = planes.emplace_back();
    p.stride = static_cast<std::size_t>(c.blocks_wide) * 8;
    p.samples.resize(p.stride * static_cast<std::size_t>(c.blocks_high) * 8);
    // Each call transforms one block row into eight sample rows, starting at row by * 8.
    for (int by = 0; by < c.blocks_high; ++by)
      idct_islow_blocks(c.coef.data() + static_cast<std::size_t>(by) * c.blocks_wide * 64, c.blocks_wide, c.quant,
                        p.samples.data() + static_cast<std::size_t>(by) * 8 * p.stride, p.stride, path);
  }
  // In 4:2:0 the chroma is narrower than the picture; in 4:4:4 the chroma rows are used as they
  // are.
  const bool subsampled = co.comps[1].width < co.width;
  RgbImage img(co.width, co.height);
  std::vector<std::uint8_t> cb_up, cr_up;
  for (int y = 0; y < co.height; ++y) {
    const std::uint8_t *cb = planes[1].row(y), *cr = planes[2].row(y);
    if (subsampled) {
      // Output row y lies between chroma row cy = y / 2 and a neighbour: the row above for even y,
      // the row below for odd y, clamped to the picture's chroma rows. For y = 0 both rows are row
      // 0; for y = 5 they are rows 2 and 3.
      const int cy = y / 2, last = co.comps[1].height - 1;
      const int other = (y % 2 == 0) ? std::max(cy - 1, 0) : std::min(cy + 1, last);
      const int w = co.comps[1].width;
      // Each chroma sample gives two outputs, so 2 * w covers the picture width. For example, 721
      // columns have 361 chroma samples and 722 outputs.
      cb_up.resize(2 * static_cast<std::size_t>(w));
      cr_up.resize(cb_up.size());
      fancy_upsample_h2v2_row(planes[1].row(cy), planes[1].row(other), w, cb_up.data(), path);
      fancy_upsample_h2v2_row(planes[2].row(cy), planes[2].row(other), co.comps[2].width, cr_up.data(), path);
      cb = cb_up.data();
      cr = cr_up.data();
    }
    // Only co.width pixels are converted, so padding columns never reach the picture.
    ycc_to_rgb_row(planes[0].row(y), cb, cr, co.width, img.row(y), path);
  }
  return img;
}

// Every byte of every pixel is seeded random noise, so the same picture comes out on every run.
RgbImage noise_picture(int w, int h, unsigned seed) {
  RgbImage img(w, h);
  std::mt19937 rng(seed);
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(rng());
  return img;
}

std::size_t bytes_differing(const RgbImage& a, const RgbImage& b) {
  // A size mismatch returns the largest size_t, so the comparison with 0 fails.
  if (a.width != b.width || a.height != b.height) return static_cast<std::size_t>(-1);
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
  return n;
}

// ------------------------------------------------------------ whole pictures

struct PictureCase {
  const char* name;
  bool noise;
  tf::Resolution size;
  int quality;
  tf::Sampling sampling;
};

// Odd sizes leave partial blocks at the right and bottom, and the tiny sizes fit in a few blocks.
// Qualities from 50 to 100 vary the quantisation steps, and the 4:4:4 cases run without
// upsampling.
const PictureCase kPictures[] = {
    {"pattern_phone_q90", false, {1080, 2400}, 90, tf::Sampling::s420},
    {"pattern_phone_q50", false, {1080, 2400}, 50, tf::Sampling::s420},
    {"pattern_odd_q100", false, {721, 1601}, 100, tf::Sampling::s420},
    {"pattern_tiny_q50", false, {37, 23}, 50, tf::Sampling::s420},
    {"noise_odd_q100", true, {721, 1601}, 100, tf::Sampling::s420},
    {"noise_tiny_q90", true, {37, 23}, 90, tf::Sampling::s420},
    {"noise_q50", true, {301, 199}, 50, tf::Sampling::s420},
    {"pattern_444_q90", false, {721, 1601}, 90, tf::Sampling::s444},
    {"noise_444_q100", true, {37, 23}, 100, tf::Sampling::s444},
    {"noise_444_q50", true, {301, 199}, 50, tf::Sampling::s444},
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class JpegPixelsPicture : public ::testing::TestWithParam<PictureCase> {};

TEST_P(JpegPixelsPicture, RebuiltFromCoefficientsEqualsLibjpegsDecode) {
  const PictureCase& pc = GetParam();
  const RgbImage source = pc.noise ? noise_picture(pc.size.width, pc.size.height, 7) : tf::render_pattern(pc.size, 3);
  const Bytes jpeg = tf::encode_jpeg(source, pc.quality, pc.sampling);
  const RgbImage expected = libjpeg_decode(jpeg);
  const Coefficients co = read_coefficients(jpeg);
  // rebuild reads components 1 and 2 as chroma, so exactly three components must be present.
  ASSERT_EQ(co.comps.size(), 3u);
  // Confirms that rebuild's width test chooses upsampling exactly for the 4:2:0 encodes.
  ASSERT_EQ(co.comps[1].width < co.width, pc.sampling == tf::Sampling::s420);
  for (PixelPath path : kPaths) {
    SCOPED_TRACE(pixel_path_name(path));
    // Zero differing bytes means byte-exact agreement with libjpeg on each path.
    EXPECT_EQ(bytes_differing(rebuild(co, path), expected), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(JpegPixels, JpegPixelsPicture, ::testing::ValuesIn(kPictures),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// ------------------------------------------------------------ kernels, fastest against portable

// Buffers with canary bytes on both sides of what a kernel may write.
constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kCanary = 0xA5;

// The kernel writes through data(), and guards_intact then shows whether it wrote before or after
// its range.
struct Guarded {
  std::vector<std::uint8_t> bytes;
  explicit Guarded(std::size_t n) : bytes(n + 2 * kGuard, kCanary) {}
  std::uint8_t* data() { return bytes.data() + kGuard; }
  std::size_t size() const { return bytes.size() - 2 * kGuard; }
  bool guards_intact() const {
    return std::all_of(bytes.begin(), bytes.begin() + kGuard, [](auto v) { return v == kCanary; }) &&
           std::all_of(bytes.end() - kGuard, bytes.end(), [](auto v) { return v == kCanary; });
  }
  // Returns a copy of the writable range only.
  std::vector<std::uint8_t> inside() const { return {bytes.begin() + kGuard, bytes.end() - kGuard}; }
};

struct CoefRange {
  const char* name;
  int coef_min, coef_max;
  int quant_min, quant_max;
};

// Coefficients and steps are drawn uniformly from each range. The last range spans the full int16
// and uint16 values, where the paths must still agree.
const CoefRange kCoefRanges[] = {
    {"baseline_steps", -1024, 1023, 1, 255},
    {"fine_steps", -2047, 2047, 1, 4},
    {"small_coefficients", -8, 8, 1, 120},
    {"extreme", -32768, 32767, 1, 65535},
};

void PrintTo(const CoefRange& c, std::ostream* os) { *os << c.name; }

class JpegPixelsIdct : public ::testing::TestWithParam<CoefRange> {};

TEST_P(JpegPixelsIdct, FastestEqualsPortableAndWritesOnlyItsRows) {
  const CoefRange& range = GetParam();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coef_dist(range.coef_min, range.coef_max);
  std::uniform_int_distribution<int> quant_dist(range.quant_min, range.quant_max);
  std::bernoulli_distribution zero(0.6);  // real blocks are mostly zeros
  // Block counts from 1 to 70 compare the paths over many row widths, including a single block.
  for (int blocks = 1; blocks <= 70; ++blocks) {
    // Exactly sized, so that a read past them shows under ASan.
    std::vector<std::int16_t> coef(64 * static_cast<std::size_t>(blocks));
    for (auto& c : coef) c = zero(rng) ? std::int16_t{0} : static_cast<std::int16_t>(coef_dist(rng));
    // Every third block flat (AC terms all zero), which may take a shorter way.
    for (int b = 0; b < blocks; b += 3) std::fill_n(coef.begin() + 64 * b + 1, 63, std::int16_t{0});
    std::vector<std::uint16_t> quant(64);
    for (auto& q : quant) q = static_cast<std::uint16_t>(quant_dist(rng));
    // Rows wider than the blocks: the gaps between rows must stay untouched.
    const std::size_t width = 8 * static_cast<std::size_t>(blocks), stride = width + 5;
    std::vector<std::uint8_t> results[2];
    for (int p = 0; p < 2; ++p) {
      // The buffer holds eight rows of width bytes, with a stride gap after each of the first
      // seven. The gap after the last row would fall in the canary guard, so a write there shows
      // too.
      Guarded out(7 * stride + width);
      idct_islow_blocks(coef.data(), blocks, quant.data(), out.data(), stride, kPaths[p]);
      ASSERT_TRUE(out.guards_intact()) << blocks << " blocks";
      results[p] = out.inside();
      // The five gap bytes after each of rows 0 to 6 must still hold the canary.
      for (int r = 0; r < 7; ++r)
        for (std::size_t x = width; x < stride; ++x)
          ASSERT_EQ(results[p][r * stride + x], kCanary) << blocks << " blocks, row " << r;
    }
    // Both results include the gaps, so they match only if both paths wrote the same samples and
    // left the gaps alone.
    ASSERT_EQ(results[0], results[1]) << blocks << " blocks";
  }
}

INSTANTIATE_TEST_SUITE_P(JpegPixels, JpegPixelsIdct, ::testing::ValuesIn(kCoefRanges),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// A few blocks worked by hand: flat blocks land on the DC level, clamped.
struct IdctValueCase {
  const char* name;
  std::int16_t dc;
  std::uint16_t step;
  std::uint8_t sample;
};

// 10 * 16 / 8 = 20 gives 148, and 1 * 4 / 8 = 0.5 gives 128.5. -0.5 gives 127.5, and both halves
// round up. 1000 * 16 / 8 = 2000 lies far beyond 255.
const IdctValueCase kIdctValues[] = {
    {"zero_is_mid_grey", 0, 16, 128},
    // 8 * level / 8 after both passes: dc * step / 8 above 128.
    {"positive_level", 10, 16, 148},
    {"negative_level", -10, 16, 108},
    {"rounds_half_up", 1, 4, 129},     // 0.5 above mid grey
    {"rounds_below", -1, 4, 128},      // 0.5 below rounds up too
    {"clamps_high", 1000, 16, 255},
    {"clamps_low", -1000, 16, 0},
};

void PrintTo(const IdctValueCase& c, std::ostream* os) { *os << c.name; }

class JpegPixelsIdctValue : public ::testing::TestWithParam<IdctValueCase> {};

TEST_P(JpegPixelsIdctValue, FlatBlockGivesItsLevel) {
  const IdctValueCase& vc = GetParam();
  // Only the DC term is nonzero, so the block is flat and all 64 samples should equal its level.
  std::vector<std::int16_t> coef(64, 0);
  coef[0] = vc.dc;
  std::vector<std::uint16_t> quant(64, vc.step);
  for (PixelPath path : kPaths) {
    // Filled with 1, a value no case expects, so any sample the kernel skips is seen.
    std::vector<std::uint8_t> out(64, 1);
    idct_islow_blocks(coef.data(), 1, quant.data(), out.data(), 8, path);
    EXPECT_EQ(out, std::vector<std::uint8_t>(64, vc.sample)) << pixel_path_name(path);
  }
}

INSTANTIATE_TEST_SUITE_P(JpegPixels, JpegPixelsIdctValue, ::testing::ValuesIn(kIdctValues),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(JpegPixels, UpsampleFastestEqualsPortableOverEveryTail) {
  std::mt19937 rng(5);
  // Row lengths from 1 to 70 samples compare the paths over many tails, down to a single sample.
  for (int n = 1; n <= 70; ++n) {
    const auto nearest = random_bytes(rng, static_cast<std::size_t>(n));
    const auto next = random_bytes(rng, static_cast<std::size_t>(n));
    std::vector<std::uint8_t> results[2];
    for (int p = 0; p < 2; ++p) {
      // Each input sample gives two outputs, so 2n bytes are the whole writable range.
      Guarded out(2 * static_cast<std::size_t>(n));
      fancy_upsample_h2v2_row(nearest.data(), next.data(), n, out.data(), kPaths[p]);
      ASSERT_TRUE(out.guards_intact()) << n << " samples";
      results[p] = out.inside();
    }
    ASSERT_EQ(results[0], results[1]) << n << " samples";
  }
}

// The filter on a row small enough to work by hand, and the extremes of
// its sums.
TEST(JpegPixels, UpsampleWeighsNearestThreeToOne) {
  struct Case {
    std::vector<std::uint8_t> nearest, next, expected;
  };
  // With equal rows, each column sum is 4 times the sample. For 16, 32, 48 the sums are 64, 128
  // and 192, so the second output is (3 * 64 + 128) / 16 = 20 and the third is (3 * 128 + 64) / 16
  // = 28. For rows 64 and 0, the sum 3 * 64 = 192 gives 192 / 4 = 48.
  const Case cases[] = {
      // colsums 4, 8, 12: edges repeat, inner outputs weigh 3:1 sideways.
      {{1, 2, 3}, {1, 2, 3}, {1, 1, 2, 2, 3, 3}},
      {{16, 32, 48}, {16, 32, 48}, {16, 20, 28, 36, 44, 48}},
      // The nearer row weighs 3, the other 1.
      {{64, 64, 64}, {0, 0, 0}, {48, 48, 48, 48, 48, 48}},
      // Exactly half way: even outputs round up, odd ones down.
      {{0, 0, 0}, {2, 2, 2}, {1, 0, 1, 0, 1, 0}},
      {{255, 255, 255}, {255, 255, 255}, {255, 255, 255, 255, 255, 255}},
      {{0}, {2}, {1, 0}},
  };
  for (const Case& c : cases)
    for (PixelPath path : kPaths) {
      std::vector<std::uint8_t> out(c.expected.size());
      fancy_upsample_h2v2_row(c.nearest.data(), c.next.data(), static_cast<int>(c.nearest.size()), out.data(), path);
      EXPECT_EQ(out, c.expected) << pixel_path_name(path);
    }
}

// Row lengths from 1 to 70 pixels compare the paths over many tails.
TEST(JpegPixels, ColourFastestEqualsPortableOverEveryTail) {
  std::mt19937 rng(9);
  for (int n = 1; n <= 70; ++n) {
    const auto size = static_cast<std::size_t>(n);
    const auto y = random_bytes(rng, size), cb = random_bytes(rng, size), cr = random_bytes(rng, size);
    std::vector<std::uint8_t> results[2];
    for (int p = 0; p < 2; ++p) {
      // Each pixel takes three output bytes.
      Guarded out(3 * size);
      ycc_to_rgb_row(y.data(), cb.data(), cr.data(), n, out.data(), kPaths[p]);
      ASSERT_TRUE(out.guards_intact()) << n << " pixels";
      results[p] = out.inside();
    }
    ASSERT_EQ(results[0], results[1]) << n << " pixels";
  }
}

// Every (cb, cr) pair over a few luma levels, against the formula worked in
// double precision: the fixed-point result may differ from it by rounding
// only, and the paths must agree on every pair.
TEST(JpegPixels, ColourFollowsTheConversionOverEveryChromaPair) {
  for (int luma : {0, 77, 128, 200, 255}) {
    // Luma is constant per pass, cb is fixed across the row and cr runs from 0 to 255 along it, so
    // 256 rows of 256 pixels cover every pair.
    std::vector<std::uint8_t> y(256, static_cast<std::uint8_t>(luma)), cb(256), cr(256);
    for (int cbv = 0; cbv < 256; ++cbv) {
      for (int i = 0; i < 256; ++i) {
        cb[i] = static_cast<std::uint8_t>(cbv);
        cr[i] = static_cast<std::uint8_t>(i);
      }
      std::vector<std::uint8_t> results[2];
      for (int p = 0; p < 2; ++p) {
        results[p].assign(3 * 256, 0);
        ycc_to_rgb_row(y.data(), cb.data(), cr.data(), 256, results[p].data(), kPaths[p]);
      }
      ASSERT_EQ(results[0], results[1]) << "luma " << luma << ", cb " << cbv;
      for (int i = 0; i < 256; ++i) {
        const double xcb = cbv - 128.0, xcr = i - 128.0;
        // These are the JFIF YCbCr-to-RGB formulas for R, G and B, in the channel order of the
        // output.
        const double want[3] = {luma + 1.402 * xcr, luma - 0.34414 * xcb - 0.71414 * xcr, luma + 1.772 * xcb};
        for (int ch = 0; ch < 3; ++ch) {
          const double clamped = std::clamp(want[ch], 0.0, 255.0);
          // Only the portable path is checked against the formula, since the fastest path was
          // already required to match it exactly. The tolerance of 0.51 lets a value that falls
          // halfway between two integers round either way.
          ASSERT_NEAR(results[1][3 * i + ch], clamped, 0.51)
              << "luma " << luma << ", cb " << cbv << ", cr " << i << ", channel " << ch;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velquora::stream
