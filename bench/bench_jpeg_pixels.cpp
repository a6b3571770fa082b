// The pixel half of decoding one 1080 x 2400 4:2:0 frame from its
// coefficients: the IDCT of every block, the chroma upsampling and the
// colour conversion, each portable and on the fastest path; and for scale,
// libjpeg's whole decode of the same frame and its Huffman half alone
// (reading the coefficients).
// clang-format off: jpeglib.h needs FILE declared first.
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "stream/jpeg_pixels.h"
#include "stream/rgb_image.h"
#include "test_frames.h"

namespace {

namespace tf = velquora::test_frames;
namespace vs = velquora::stream;

// One component of the frame. coef holds its quantized coefficients, 64 per block, block rows one
// after another. samples holds whole blocks, so stride is blocks_wide * 8. width and height are
// the real sample sizes, which can be smaller than the block area.
struct Plane {
  int blocks_wide = 0, blocks_high = 0, width = 0, height = 0;
  std::uint16_t quant[64]{};
  std::vector<std::int16_t> coef;
  std::size_t stride = 0;
  std::vector<std::uint8_t> samples;
  const std::uint8_t* row(int y) const { return samples.data() + static_cast<std::size_t>(y) * stride; }
};

// The encoded JPEG is kept for the libjpeg benchmarks. planes follows libjpeg's component order,
// and the chroma code below reads planes[1] and planes[2].
struct Frame {
  tf::Bytes jpeg;
  int width = 0, height = 0;
  std::vector<Plane> planes;
};

// The caller owns d and err and must call jpeg_destroy_decompress on d. Passing TRUE to
// jpeg_read_header requires an image rather than a tables-only stream.
void open_decoder(jpeg_decompress_struct& d, jpeg_error_mgr& err, const tf::Bytes& jpeg) {
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
}

// Makes one call per block row. For a 1080-wide luma plane (135 blocks), block row 2 starts at
// coefficient 2 * 135 * 64 = 17280 and writes from sample row 16.
void idct_plane(Plane& p, vs::PixelPath path) {
  for (int by = 0; by < p.blocks_high; ++by)
    vs::idct_islow_blocks(p.coef.data() + static_cast<std::size_t>(by) * p.blocks_wide * 64, p.blocks_wide, p.quant,
                          p.samples.data() + static_cast<std::size_t>(by) * 8 * p.stride, p.stride, path);
}

// Built once, on the first call. The coefficients are copied out of libjpeg's arrays before the
// decoder is destroyed, so the planes outlive it.
Frame& frame() {
  static Frame f = [] {
    Frame fr;
    fr.jpeg = tf::encode_jpeg(tf::render_pattern(tf::kPhoneFullHd, 0), tf::kDefaultQuality, tf::Sampling::s420);
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    open_decoder(d, err, fr.jpeg);
    // These arrays belong to d and stay valid only until the finish and destroy calls at the end.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    fr.width = static_cast<int>(d.image_width);
    fr.height = static_cast<int>(d.image_height);
    for (int c = 0; c < d.num_components; ++c) {
      const jpeg_component_info& ci = d.comp_info[c];
      Plane& p = fr.planes.emplace_back();
      p.blocks_wide = static_cast<int>(ci.width_in_blocks);
      p.blocks_high = static_cast<int>(ci.height_in_blocks);
      p.width = static_cast<int>(ci.downsampled_width);
      p.height = static_cast<int>(ci.downsampled_height);
      std::copy_n(ci.quant_table->quantval, 64, p.quant);
      for (int by = 0; by < p.blocks_high; ++by) {
        // Requests one block row (num_rows 1), read-only (FALSE), so the pointer is used only
        // within this iteration.
        JBLOCKARRAY rows = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[c],
                                                     static_cast<JDIMENSION>(by), 1, FALSE);
        for (int bx = 0; bx < p.blocks_wide; ++bx) p.coef.insert(p.coef.end(), rows[0][bx], rows[0][bx] + 64);
      }
      // For the 540-wide chroma of this frame, width_in_blocks is 68, so stride is 544, and the
      // padding columns past width are never read.
      p.stride = static_cast<std::size_t>(p.blocks_wide) * 8;
      p.samples.resize(p.stride * static_cast<std::size_t>(p.blocks_high) * 8);
      // Filling samples here means the upsample and colour benchmarks read decoded pixels even
      // when run alone.
      idct_plane(p, vs::PixelPath::portable);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return fr;
  }();
  return f;
}

// Argument 0 runs the fastest path; any other value runs the portable one.
vs::PixelPath path_of(const benchmark::State& state) {
  return state.range(0) == 0 ? vs::PixelPath::fastest : vs::PixelPath::portable;
}

void label(benchmark::State& state) { state.SetLabel(vs::pixel_path_name(path_of(state))); }

// Overwrites each plane's samples in place, so repeated runs leave the same pixels.
void idct_frame(Frame& f, vs::PixelPath path) {
  for (Plane& p : f.planes) idct_plane(p, path);
}

// Both chroma planes to full size, row by row, into the buffers given.
void upsample_row(const Frame& f, int y, std::uint8_t* cb, std::uint8_t* cr, vs::PixelPath path) {
  // cy is the nearest chroma row. other is the row above it for even y and the row below for odd
  // y, clamped at both ends. For y = 5, cy = 2 and other = 3; for y = 0, both are 0; for y = 2399,
  // both are 1199.
  const int cy = y / 2, last = f.planes[1].height - 1;
  const int other = (y % 2 == 0) ? std::max(cy - 1, 0) : std::min(cy + 1, last);
  vs::fancy_upsample_h2v2_row(f.planes[1].row(cy), f.planes[1].row(other), f.planes[1].width, cb, path);
  vs::fancy_upsample_h2v2_row(f.planes[2].row(cy), f.planes[2].row(other), f.planes[2].width, cr, path);
}

void BM_JpegPixelsIdct(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    idct_frame(f, path_of(state));
    // Makes the IDCT's writes to samples count as used, so they are not optimised away.
    benchmark::ClobberMemory();
  }
  label(state);
}

void BM_JpegPixelsUpsample(benchmark::State& state) {
  const Frame& f = frame();
  // The h2 upsampling doubles the width, so each buffer holds one full row, for example 2 * 540 =
  // 1080.
  std::vector<std::uint8_t> cb(2 * static_cast<std::size_t>(f.planes[1].width)), cr(cb.size());
  for (auto _ : state) {
    for (int y = 0; y < f.height; ++y) upsample_row(f, y, cb.data(), cr.data(), path_of(state));
    benchmark::ClobberMemory();
  }
  label(state);
}

void BM_JpegPixelsColour(benchmark::State& state) {
  const Frame& f = frame();
  // Chroma at full size already, as the colour conversion sees it.
  const std::vector<std::uint8_t> cb(static_cast<std::size_t>(f.width), 90), cr(cb.size(), 170);
  vs::RgbImage out(f.width, f.height);
  for (auto _ : state) {
    for (int y = 0; y < f.height; ++y)
      vs::ycc_to_rgb_row(f.planes[0].row(y), cb.data(), cr.data(), f.width, out.row(y), path_of(state));
    benchmark::DoNotOptimize(out.pixels.data());
  }
  label(state);
}

// All three, as a helper thread would run them over the whole frame.
void BM_JpegPixelsAll(benchmark::State& state) {
  // Each row's chroma is upsampled, converted at once and then overwritten by the next row. One
  // row of chroma buffer is therefore enough.
  Frame& f = frame();
  std::vector<std::uint8_t> cb(2 * static_cast<std::size_t>(f.planes[1].width)), cr(cb.size());
  vs::RgbImage out(f.width, f.height);
  for (auto _ : state) {
    idct_frame(f, path_of(state));
    for (int y = 0; y < f.height; ++y) {
      upsample_row(f, y, cb.data(), cr.data(), path_of(state));
      vs::ycc_to_rgb_row(f.planes[0].row(y), cb.data(), cr.data(), f.width, out.row(y), path_of(state));
    }
    benchmark::DoNotOptimize(out.pixels.data());
  }
  label(state);
}

// Each iteration reads the header again and decodes straight into out's rows, one scanline per
// call, as RGB.
void BM_LibjpegDecodeFrame(benchmark::State& state) {
  const Frame& f = frame();
  vs::RgbImage out(f.width, f.height);
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    open_decoder(d, err, f.jpeg);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    // Each jpeg_read_scanlines call advances output_scanline, which ends the loop at
    // output_height.
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = out.row(static_cast<int>(d.output_scanline));
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}

// jpeg_read_coefficients stops after the entropy decoding, so this times the Huffman half without
// the IDCT, upsampling or colour conversion.
void BM_LibjpegReadCoefficients(benchmark::State& state) {
  const Frame& f = frame();
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    open_decoder(d, err, f.jpeg);
    benchmark::DoNotOptimize(jpeg_read_coefficients(&d));
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
  }
}

// Each pixel benchmark runs twice, once with argument 0 and once with 1, and is reported in
// milliseconds.
void paths(benchmark::internal::Benchmark* b) {
  b->ArgName("portable")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_JpegPixelsIdct)->Apply(paths);
BENCHMARK(BM_JpegPixelsUpsample)->Apply(paths);
BENCHMARK(BM_JpegPixelsColour)->Apply(paths);
BENCHMARK(BM_JpegPixelsAll)->Apply(paths);
// With no argument, each libjpeg benchmark runs once, as the reference for both paths.
BENCHMARK(BM_LibjpegDecodeFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibjpegReadCoefficients)->Unit(benchmark::kMillisecond);

}  // namespace
