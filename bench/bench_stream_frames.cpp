// One frame on the stream reader thread: decoding, and decoding with
// resampling for the mirror's 520 x 900 label on one to four threads; the
// resamplers alone; and, where OpenCV's codecs are installed, the earlier
// path as a baseline: OpenCV's imdecode (which picks a decoder by content and
// swaps the channels to BGR) and resampling on one thread.
//
// BM_FrameOldVsNew runs both paths frame by frame in turn, so that their
// ratio holds however the machine's load drifts:
//   old_ms, new_ms    median per frame, decode and resample
//   old_decode_ms,    the decoding alone, within the same steps
//   new_decode_ms
//   new_1t_ms         the new decoding with resampling on one thread
//   streamed_ms       what the reader does: the resample begun at the
//                     frame's header, its bands filtered while rows decode
//   streamed_decode_ms  within that, until the last row is decoded
//   tj_decode_ms      the same library's TurboJPEG call (the whole picture
//                     at once) decoding the same frame, for comparison
//   speedup           old_ms / new_ms
//   streamed_speedup  old_ms / streamed_ms
//   pixels_differ     bytes in which the paths' output differ (RGB against
//                     BGR swapped back; the streamed resample and TurboJPEG's
//                     picture against the new path's): 0 means the same pixels
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"
#include "stream/frame_fit.h"
#include "streamed_frame.h"
#include "test_frames.h"

#if VELQUORA_BENCH_OPENCV_BASELINE
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

namespace tf = velquora::test_frames;
namespace vs = velquora::stream;
namespace vi = velquora::imaging;
using Clock = std::chrono::steady_clock;

constexpr int kLabelW = 520;
constexpr int kLabelH = 900;
constexpr int kFrames = 8;

struct FrameSet {
  std::vector<tf::Bytes> jpegs;
  std::vector<vi::RgbImage> decoded;
  velquora::DisplayBox box;
};

const FrameSet& frames(int w, int h) {
  static FrameSet full, hd;
  FrameSet& set = (w == tf::kPhoneFullHd.width) ? full : hd;
  if (set.jpegs.empty()) {
    set.jpegs = tf::make_jpeg_frames({w, h}, kFrames);
    vi::JpegDecoder decoder;
    for (const auto& j : set.jpegs) decoder.decode(j, set.decoded.emplace_back());
    set.box = *vs::fit_frame(w, h, kLabelW, kLabelH);
  }
  return set;
}

// How far 1-pixel black and white columns, shrunk from w to the fitted
// width, stay from flat grey: the aliasing a resampler lets through.
template <class Resample>
double stripes_stddev(int w, int h, const velquora::DisplayBox& box, Resample&& resample) {
  vi::RgbImage stripes(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 1; x < w; x += 2) std::fill_n(stripes.row(y) + 3 * x, 3, std::uint8_t{255});
  const vi::RgbImage out = resample(stripes, box);
  double sum = 0, sum_sq = 0;
  for (std::uint8_t v : out.pixels) {
    sum += v;
    sum_sq += static_cast<double>(v) * v;
  }
  const double n = static_cast<double>(out.pixels.size());
  return std::sqrt(sum_sq / n - (sum / n) * (sum / n));
}

void set_frame_counters(benchmark::State& state, const tf::Bytes& sample) {
  state.counters["jpeg_KiB"] = static_cast<double>(sample.size()) / 1024.0;
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  vi::JpegDecoder decoder;
  vi::RgbImage img;
  std::size_t i = 0;
  for (auto _ : state) {
    decoder.decode(set.jpegs[i++ % kFrames], img);
    benchmark::DoNotOptimize(img.pixels.data());
  }
  set_frame_counters(state, set.jpegs[0]);
}

// The reader's whole step; range(2) is the resampler's thread count.
void BM_DecodeResample(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  vi::JpegDecoder decoder;
  vi::RgbImage img;
  vi::LanczosResampler resampler(vi::LanczosResampler::Path::fastest, static_cast<int>(state.range(2)));
  std::size_t i = 0;
  for (auto _ : state) {
    decoder.decode(set.jpegs[i++ % kFrames], img);
    auto shown = vs::prepare_display_frame(img, kLabelW, kLabelH, resampler);
    benchmark::DoNotOptimize(shown->rgb.data());
  }
  set_frame_counters(state, set.jpegs[0]);
}

void BM_ResampleLanczos(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const auto& set = frames(w, h);
  vi::LanczosResampler resampler(vi::LanczosResampler::Path::fastest, threads);
  vi::RgbImage out;
  std::size_t i = 0;
  for (auto _ : state) {
    resampler.resize(set.decoded[i++ % kFrames], out, set.box.img_w, set.box.img_h);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stripes_stddev"] =
      stripes_stddev(w, h, set.box, [threads](const vi::RgbImage& src, const velquora::DisplayBox& b) {
        vi::LanczosResampler r(vi::LanczosResampler::Path::fastest, threads);
        vi::RgbImage o;
        r.resize(src, o, b.img_w, b.img_h);
        return o;
      });
}

void frame_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h"})->Args({1080, 2400})->Args({720, 1600})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void frame_sizes_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "threads"});
  for (const auto& [w, h] : {std::pair{1080, 2400}, std::pair{720, 1600}})
    for (int t : {1, 2, 3, 4}) b->Args({w, h, t});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Decode)->Apply(frame_sizes);
BENCHMARK(BM_DecodeResample)->Apply(frame_sizes_threads);
BENCHMARK(BM_ResampleLanczos)->Apply(frame_sizes_threads);

#if VELQUORA_BENCH_OPENCV_BASELINE

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

cv::Mat decode_opencv(const tf::Bytes& jpeg) {
  const cv::Mat raw(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<std::uint8_t*>(jpeg.data()));
  return cv::imdecode(raw, cv::IMREAD_COLOR);
}

// The earlier step: BGR from imdecode, resampled on one thread (the channel
// order costs the resampler nothing).
vs::DisplayFrame old_step(const tf::Bytes& jpeg, vi::LanczosResampler& one_thread, const velquora::DisplayBox& box,
                          double& decode_ms) {
  const auto t0 = Clock::now();
  const cv::Mat bgr = decode_opencv(jpeg);
  decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  vs::DisplayFrame out;
  out.width = box.img_w;
  out.height = box.img_h;
  out.box = box;
  out.rgb.resize(static_cast<std::size_t>(box.img_w) * box.img_h * 3);
  one_thread.resize(bgr.data, bgr.cols, bgr.rows, bgr.step[0], out.rgb.data(), box.img_w, box.img_h,
                    static_cast<std::size_t>(box.img_w) * 3);
  return out;
}

void BM_DecodeOpenCv(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t i = 0;
  for (auto _ : state) {
    cv::Mat img = decode_opencv(set.jpegs[i++ % kFrames]);
    benchmark::DoNotOptimize(img.data);
  }
  set_frame_counters(state, set.jpegs[0]);
}

void BM_FrameOldVsNew(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  vi::LanczosResampler one(vi::LanczosResampler::Path::fastest, 1);
  vi::LanczosResampler pooled;
  vi::JpegDecoder decoder;
  vi::RgbImage img;
  velquora::bench::StreamedFrameProgress progress(pooled, kLabelW, kLabelH);
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> tj_rgb;
  std::vector<double> old_ms, new_ms, new_1t_ms, old_decode_ms, new_decode_ms, streamed_ms, streamed_decode_ms,
      tj_decode_ms;
  double differ = 0;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  constexpr int kSteps = 5;
  std::size_t i = 0;
  for (auto _ : state) {
    const tf::Bytes& jpeg = set.jpegs[i % kFrames];
    // A different order each frame, so no path always runs on a warm cache.
    const int order = static_cast<int>(i % kSteps);
    vs::DisplayFrame a, b, c, d;
    for (int k = 0; k < kSteps; ++k) {
      const auto t0 = Clock::now();
      switch ((k + order) % kSteps) {
        case 0:
          a = old_step(jpeg, one, set.box, old_decode_ms.emplace_back());
          old_ms.push_back(ms(t0, Clock::now()));
          break;
        case 1:
          decoder.decode(jpeg, img);
          new_decode_ms.push_back(ms(t0, Clock::now()));
          b = *vs::prepare_display_frame(img, kLabelW, kLabelH, pooled);
          new_ms.push_back(ms(t0, Clock::now()));
          break;
        case 2:
          decoder.decode(jpeg, img);
          c = *vs::prepare_display_frame(img, kLabelW, kLabelH, one);
          new_1t_ms.push_back(ms(t0, Clock::now()));
          break;
        case 3:
          decoder.decode(jpeg, img, &progress);
          streamed_decode_ms.push_back(ms(t0, Clock::now()));
          d = *progress.resample.finish();
          streamed_ms.push_back(ms(t0, Clock::now()));
          break;
        default: {
          int w = 0, h = 0, sub = 0, cs = 0;
          tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs);
          tj_rgb.resize(static_cast<std::size_t>(w) * h * 3);
          tjDecompress2(tj, jpeg.data(), jpeg.size(), tj_rgb.data(), w, w * 3, h, TJPF_RGB, TJFLAG_ACCURATEDCT);
          tj_decode_ms.push_back(ms(t0, Clock::now()));
          break;
        }
      }
    }
    if (i < kFrames) {
      for (std::size_t p = 0; p < a.rgb.size(); p += 3) {
        differ += a.rgb[p] != b.rgb[p + 2];
        differ += a.rgb[p + 1] != b.rgb[p + 1];
        differ += a.rgb[p + 2] != b.rgb[p];
      }
      differ += static_cast<double>(b.rgb != c.rgb) + static_cast<double>(b.rgb != d.rgb);
      decoder.decode(jpeg, img);
      differ += static_cast<double>(img.pixels != tj_rgb);
    }
    ++i;
  }
  tjDestroy(tj);
  state.counters["old_ms"] = median(old_ms);
  state.counters["new_ms"] = median(new_ms);
  state.counters["new_1t_ms"] = median(new_1t_ms);
  state.counters["streamed_ms"] = median(streamed_ms);
  state.counters["streamed_decode_ms"] = median(streamed_decode_ms);
  state.counters["old_decode_ms"] = median(old_decode_ms);
  state.counters["new_decode_ms"] = median(new_decode_ms);
  state.counters["tj_decode_ms"] = median(tj_decode_ms);
  state.counters["speedup"] = median(old_ms) / median(new_ms);
  state.counters["streamed_speedup"] = median(old_ms) / median(streamed_ms);
  state.counters["threads"] = pooled.threads();
  state.counters["pixels_differ"] = differ;
  set_frame_counters(state, set.jpegs[0]);
}

// OpenCV's INTER_LANCZOS4; range(2) is OpenCV's thread count (0: its default).
void BM_ResampleOpenCvLanczos4(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& set = frames(w, h);
  const int saved = cv::getNumThreads();
  if (state.range(2) > 0) cv::setNumThreads(static_cast<int>(state.range(2)));
  const auto as_mat = [](const vi::RgbImage& m) {
    return cv::Mat(m.height, m.width, CV_8UC3, const_cast<std::uint8_t*>(m.pixels.data()));
  };
  cv::Mat out;
  std::size_t i = 0;
  for (auto _ : state) {
    cv::resize(as_mat(set.decoded[i++ % kFrames]), out, cv::Size(set.box.img_w, set.box.img_h), 0, 0,
               cv::INTER_LANCZOS4);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(saved);
  state.SetItemsProcessed(state.iterations());
  state.counters["stripes_stddev"] =
      stripes_stddev(w, h, set.box, [&](const vi::RgbImage& src, const velquora::DisplayBox& b) {
        cv::Mat o;
        cv::resize(as_mat(src), o, cv::Size(b.img_w, b.img_h), 0, 0, cv::INTER_LANCZOS4);
        vi::RgbImage r(b.img_w, b.img_h);
        std::copy(o.data, o.data + r.pixels.size(), r.pixels.begin());
        return r;
      });
}

BENCHMARK(BM_DecodeOpenCv)->Apply(frame_sizes);
BENCHMARK(BM_FrameOldVsNew)->Apply(frame_sizes)->Iterations(240);
BENCHMARK(BM_ResampleOpenCvLanczos4)
    ->ArgNames({"w", "h", "cv_threads"})
    ->Args({1080, 2400, 1})
    ->Args({1080, 2400, 0})
    ->Args({720, 1600, 1})
    ->Args({720, 1600, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#endif

}  // namespace
