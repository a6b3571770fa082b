// One frame on the stream reader thread: decoding alone against decoding,
// converting and resampling for the mirror's 520 x 900 label, and the
// resamplers alone (this one and OpenCV's fixed 8 x 8 Lanczos).
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "stream/frame_fit.h"
#include "stream/lanczos.h"
#include "test_frames.h"

namespace {

namespace tf = velquora::test_frames;
namespace vs = velquora::stream;

constexpr int kLabelW = 520;
constexpr int kLabelH = 900;
constexpr int kFrames = 8;

struct FrameSet {
  std::vector<tf::Bytes> jpegs;
  std::vector<cv::Mat> decoded;
  velquora::DisplayBox box;
};

const FrameSet& frames(int w, int h) {
  static FrameSet full, hd;
  FrameSet& set = (w == tf::kPhoneFullHd.width) ? full : hd;
  if (set.jpegs.empty()) {
    set.jpegs = tf::make_jpeg_frames({w, h}, kFrames);
    for (const auto& j : set.jpegs) set.decoded.push_back(cv::imdecode(j, cv::IMREAD_COLOR));
    set.box = *vs::fit_frame(w, h, kLabelW, kLabelH);
  }
  return set;
}

cv::Mat decode(const tf::Bytes& jpeg) {
  const cv::Mat raw(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<std::uint8_t*>(jpeg.data()));
  return cv::imdecode(raw, cv::IMREAD_COLOR);
}

// How far 1-pixel black and white columns, shrunk from w to the fitted
// width, stay from flat grey: the aliasing a resampler lets through.
template <class Resample>
double stripes_stddev(int w, int h, const velquora::DisplayBox& box, Resample&& resample) {
  cv::Mat stripes(h, w, CV_8UC3);
  for (int x = 0; x < w; ++x) stripes.col(x).setTo(cv::Scalar::all(x % 2 ? 255 : 0));
  cv::Mat out = resample(stripes, box);
  cv::Scalar mean, stddev;
  cv::meanStdDev(out.reshape(1), mean, stddev);
  return stddev[0];
}

void set_frame_counters(benchmark::State& state, const tf::Bytes& sample) {
  state.counters["jpeg_KiB"] = static_cast<double>(sample.size()) / 1024.0;
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t i = 0;
  for (auto _ : state) {
    cv::Mat img = decode(set.jpegs[i++ % kFrames]);
    benchmark::DoNotOptimize(img.data);
  }
  set_frame_counters(state, set.jpegs[0]);
}

void BM_DecodeConvertResample(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  vs::LanczosResampler resampler;
  std::size_t i = 0;
  for (auto _ : state) {
    cv::Mat img = decode(set.jpegs[i++ % kFrames]);
    auto shown = vs::prepare_display_frame(img, kLabelW, kLabelH, resampler);
    benchmark::DoNotOptimize(shown->rgb.data());
  }
  set_frame_counters(state, set.jpegs[0]);
}

// The same pixels with a full-size cvtColor pass ahead of the resampler.
void BM_DecodeCvtColorThenResample(benchmark::State& state) {
  const auto& set = frames(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  vs::LanczosResampler resampler;
  cv::Mat rgb, out;
  std::size_t i = 0;
  for (auto _ : state) {
    cv::Mat img = decode(set.jpegs[i++ % kFrames]);
    cv::cvtColor(img, rgb, cv::COLOR_BGR2RGB);
    resampler.resize(rgb, out, set.box.img_w, set.box.img_h);
    benchmark::DoNotOptimize(out.data);
  }
  set_frame_counters(state, set.jpegs[0]);
}

void BM_ResampleLanczos(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& set = frames(w, h);
  vs::LanczosResampler resampler;
  cv::Mat out;
  std::size_t i = 0;
  for (auto _ : state) {
    resampler.resize(set.decoded[i++ % kFrames], out, set.box.img_w, set.box.img_h, true);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["stripes_stddev"] =
      stripes_stddev(w, h, set.box, [](const cv::Mat& src, const velquora::DisplayBox& b) {
        vs::LanczosResampler r;
        cv::Mat o;
        r.resize(src, o, b.img_w, b.img_h);
        return o;
      });
}

// OpenCV's INTER_LANCZOS4; range(2) is OpenCV's thread count (0: its default).
void BM_ResampleOpenCvLanczos4(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto& set = frames(w, h);
  const int saved = cv::getNumThreads();
  if (state.range(2) > 0) cv::setNumThreads(static_cast<int>(state.range(2)));
  cv::Mat out;
  std::size_t i = 0;
  for (auto _ : state) {
    cv::resize(set.decoded[i++ % kFrames], out, cv::Size(set.box.img_w, set.box.img_h), 0, 0,
               cv::INTER_LANCZOS4);
    benchmark::DoNotOptimize(out.data);
  }
  cv::setNumThreads(saved);
  state.SetItemsProcessed(state.iterations());
  state.counters["stripes_stddev"] =
      stripes_stddev(w, h, set.box, [](const cv::Mat& src, const velquora::DisplayBox& b) {
        cv::Mat o;
        cv::resize(src, o, cv::Size(b.img_w, b.img_h), 0, 0, cv::INTER_LANCZOS4);
        return o;
      });
}

void frame_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h"})->Args({1080, 2400})->Args({720, 1600})->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

BENCHMARK(BM_Decode)->Apply(frame_sizes);
BENCHMARK(BM_DecodeConvertResample)->Apply(frame_sizes);
BENCHMARK(BM_DecodeCvtColorThenResample)->Apply(frame_sizes);
BENCHMARK(BM_ResampleLanczos)->Apply(frame_sizes);
BENCHMARK(BM_ResampleOpenCvLanczos4)
    ->ArgNames({"w", "h", "cv_threads"})
    ->Args({1080, 2400, 1})
    ->Args({1080, 2400, 0})
    ->Args({720, 1600, 1})
    ->Args({720, 1600, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
