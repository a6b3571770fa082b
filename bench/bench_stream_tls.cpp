// The whole stream path end to end over real TLS on loopback: the simulated
// phone, the viewer's stream reader (cut, decode, resample) and the swap of
// the photo image on the main thread under an X display.
//
// BM_EndToEndTls, one run per frame size, in rounds; each round measures
// every phase once, one after the other, so that a change in the machine's
// load between phases shows in one round and not in a ratio. Rates are
// medians over the rounds, ratios medians of each round's own ratio, and
// latencies percentiles over the frames of all rounds.
//   alone_fps, alone_ms  the reader's own work (decode and resample, the
//                        resampler on its threads) on the same frames with
//                        nothing else running, and its median per frame
//   alone_old_fps, _ms   the same with the earlier path, OpenCV's imdecode
//                        and resampling on one thread (when the benchmarks
//                        were built with OpenCV): the most the earlier
//                        viewer could reach end to end
//   e2e_fps, e2e_ratio   frames swapped in per second with the phone sending
//                        as fast as the connection takes them (after a
//                        warm-up), and its ratio to alone_fps
//   e2e_vs_old           e2e_fps against alone_old_fps
//   sat_lat_*_ms         last byte of a frame handed to the phone's socket
//                        until its photo image is set, in that saturated
//                        run: mostly frames queued in the socket buffers,
//                        since the reader holds the phone back through TCP
//   paced_*              frames with the phone at its own pace of 30 per
//                        second, where nothing queues: latency, and its
//                        parts per frame (transfer to the cut, the reader's
//                        work, hand-over and swap); added = latency less the
//                        frame's own decode and resample time
//   paced_rows_ahead     the share of a frame's rows that reached the
//                        hidden back photo before its swap (the rest is put
//                        at the swap, on the main thread)
//   rss_*_MiB            resident memory after the warm-up and at the end of
//                        the last saturated run, and the process's peak
//   order_errors         swapped frames whose counter was not the next one
//   load_start, _end     the machine's one-minute load average before and
//                        after: figures from a busy machine say less
// BM_PhotoSwap: the main thread's part alone (mode 0: a new photo per
// frame, 1: the shown photo overwritten, 2: the swap alone of a photo
// filled beforehand).
//
// Needs $DISPLAY (tools/with-display.sh).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"
#include "shell/remote_mirror_viewer.h"
#include "sim_phone.h"
#include "stream/frame_fit.h"
#include "stream/stream_reader.h"
#include "stream_endpoint.h"
#include "streamed_frame.h"
#include "test_frames.h"
#include "toolkit/tk.h"

#if VELQUORA_BENCH_OPENCV_BASELINE
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#endif

namespace {

namespace tf = velquora::test_frames;
namespace vs = velquora::stream;
namespace vi = velquora::imaging;
namespace sim = velquora::sim;
using Clock = std::chrono::steady_clock;
using velquora::bench::load_average;
using velquora::bench::peak_rss_mib;
using velquora::bench::percentile;
using velquora::bench::rss_mib;
using velquora::bench::TempAppData;

constexpr int kDistinctFrames = 60;
// A phone's own pace.
constexpr double kPacedFps = 30;
const std::string kPin = "246810";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Alone {
  double fps = 0;
  double median_ms = 0;
};

// Times step(i) for frames frames on a thread of its own, with nothing else
// running: a reader's own work.
template <class Step>
Alone time_alone(int frames, Step&& step) {
  Alone result;
  std::thread([&] {
    std::vector<double> each;
    each.reserve(static_cast<std::size_t>(frames));
    const auto begin = Clock::now();
    for (int i = 0; i < frames; ++i) {
      const auto t = Clock::now();
      step(static_cast<std::size_t>(i));
      each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    result.fps = frames / std::chrono::duration<double>(Clock::now() - begin).count();
    result.median_ms = percentile(each, 0.5);
  }).join();
  return result;
}

// What the reader does with a frame: the resample begun at its header and
// fed its rows while they decode.
Alone decode_and_resample_alone(const sim::Frames& jpegs, int label_w, int label_h, int frames) {
  vi::JpegDecoder decoder;
  vi::RgbImage img;
  vi::LanczosResampler resampler;
  velquora::bench::StreamedFrameProgress progress(resampler, label_w, label_h);
  return time_alone(frames, [&](std::size_t i) {
    decoder.decode((*jpegs)[i % jpegs->size()], img, &progress);
    auto shown = progress.resample.finish();
    benchmark::DoNotOptimize(shown->rgb.data());
  });
}

#if VELQUORA_BENCH_OPENCV_BASELINE
// What the earlier reader did: OpenCV's imdecode to BGR, resampled on one
// thread.
Alone old_decode_and_resample_alone(const sim::Frames& jpegs, int label_w, int label_h, int frames) {
  vi::LanczosResampler one(vi::LanczosResampler::Path::fastest, 1);
  return time_alone(frames, [&](std::size_t i) {
    const auto& jpg = (*jpegs)[i % jpegs->size()];
    const cv::Mat raw(1, static_cast<int>(jpg.size()), CV_8UC1, const_cast<std::uint8_t*>(jpg.data()));
    const cv::Mat bgr = cv::imdecode(raw, cv::IMREAD_COLOR);
    const auto box = vs::fit_frame(bgr.cols, bgr.rows, label_w, label_h);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(box->img_w) * box->img_h * 3);
    one.resize(bgr.data, bgr.cols, bgr.rows, bgr.step[0], out.data(), box->img_w, box->img_h,
               static_cast<std::size_t>(box->img_w) * 3);
    benchmark::DoNotOptimize(out.data());
  });
}
#endif

struct Phase {
  double fps = 0;
  // Per frame after the warm-up, in milliseconds.
  std::vector<double> lat;       // last byte sent -> photo set
  std::vector<double> transfer;  // last byte sent -> image cut
  std::vector<double> work;      // cut -> decoded and resampled
  std::vector<double> swap;      // resampled -> photo set (hand-over, swap)
  std::vector<double> added;     // latency less the frame's own work
  double rss_warm_mib = 0, rss_end_mib = 0;
  int order_errors = 0;
  bool completed = false;
  std::uint64_t rows_ahead = 0, rows = 0;  // in the back photo before the swap, and all

  // Another round's frames.
  void add(const Phase& p) {
    for (auto [to, from] : {std::pair{&lat, &p.lat}, std::pair{&transfer, &p.transfer}, std::pair{&work, &p.work},
                            std::pair{&swap, &p.swap}, std::pair{&added, &p.added}})
      to->insert(to->end(), from->begin(), from->end());
    order_errors += p.order_errors;
    rows_ahead += p.rows_ahead;
    rows += p.rows;
  }
};

// One stream session of `frames` swaps with the phone at `phone_fps` (0: as
// fast as it goes); the first `warmup` swaps are left out of the figures.
Phase run_phase(tk::App& app, velquora::RemoteMirrorViewer& viewer, sim::SimPhone& phone, const sim::Frames& jpegs,
                double phone_fps, int frames, int warmup) {
  const auto cap = static_cast<std::size_t>(frames) + 64;
  auto sent_ns = std::make_shared<std::vector<std::atomic<std::int64_t>>>(cap);
  sim::install_stream_endpoint(
      phone, {.pin = kPin, .frames = jpegs, .fps = phone_fps, .on_frame_sent = [sent_ns](std::size_t n) {
                if (n < sent_ns->size()) (*sent_ns)[n] = now_ns();
              }});
  struct Swap {
    std::int64_t cut = 0, prepared = 0, swapped = 0;
  };
  Phase result;
  std::vector<Swap> swapped(cap);
  int swaps = 0;
  bool done = false;
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };

  viewer.start();
  auto reader = viewer.current_stream_reader();
  if (!reader) return result;
  reader->on_swapped = [&](const vs::DisplayFrame& f, const vs::StreamReaderThread::FrameTimes& t) {
    const auto k = static_cast<std::size_t>(swaps);
    if (k < cap) swapped[k] = {ns(t.cut), ns(t.prepared), now_ns()};
    if (tf::read_counter(f.rgb, f.width, f.height) != static_cast<int>(k % jpegs->size())) ++result.order_errors;
    ++swaps;
    if (swaps == warmup) result.rss_warm_mib = rss_mib();
    if (swaps == frames) done = true;
  };
  // The program's own event loop blocks until an event arrives; so does this.
  bool timed_out = false;
  const std::string watchdog = app.after(120000, [&] { timed_out = true; });
  while (!done && !timed_out && viewer.running) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  app.cancel(watchdog);
  result.rss_end_mib = rss_mib();
  result.rows_ahead = reader->rows_ahead_of_swap;
  result.rows = reader->rows_swapped;
  viewer.stop();
  for (int i = 0; i < 1000 && !reader->finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) return result;

  result.completed = true;
  const auto first = static_cast<std::size_t>(warmup) - 1, last = static_cast<std::size_t>(frames) - 1;
  result.fps =
      static_cast<double>(last - first) / (static_cast<double>(swapped[last].swapped - swapped[first].swapped) / 1e9);
  const auto ms = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; };
  for (std::size_t i = first + 1; i <= last; ++i) {
    const Swap& sw = swapped[i];
    const std::int64_t sent = (*sent_ns)[i].load();
    result.lat.push_back(ms(sent, sw.swapped));
    result.transfer.push_back(ms(sent, sw.cut));
    result.work.push_back(ms(sw.cut, sw.prepared));
    result.swap.push_back(ms(sw.prepared, sw.swapped));
    result.added.push_back(result.lat.back() - result.work.back());
  }
  return result;
}

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

void BM_EndToEndTls(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (tools/with-display.sh)");
    return;
  }
  const tf::Resolution size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const int rounds = static_cast<int>(state.range(2));
  const sim::Frames jpegs = sim::share_frames(tf::make_jpeg_frames(size, kDistinctFrames));

  for (auto _ : state) {
    const double load_start = load_average();
    TempAppData appdata;
    sim::SimPhone phone;
    tk::App app;
    velquora::RemoteMirrorViewer viewer(app);
    viewer.trusted_tls_fingerprints.insert(phone.certificate().fingerprint);
    viewer.device_ip_var.set(phone.address());
    viewer.session_pin_var.set(kPin);
    app.run_until([&] { return viewer.label_size_for_reader.load() != 0; }, 5000);
    app.run_until([] { return false; }, 300);  // the window settles
    const std::uint64_t label = viewer.label_size_for_reader.load();
    const int label_w = static_cast<int>(label >> 32), label_h = static_cast<int>(label & 0xffffffffu);

    std::vector<double> alone_fps, alone_ms, old_fps, old_ms, e2e_fps, e2e_ratio, e2e_vs_old, paced_fps;
    Phase sat_all, paced_all;
    for (int round = 0; round < rounds; ++round) {
      const Alone alone = decode_and_resample_alone(jpegs, label_w, label_h, 200);
#if VELQUORA_BENCH_OPENCV_BASELINE
      const Alone old = old_decode_and_resample_alone(jpegs, label_w, label_h, 200);
#else
      const Alone old;
#endif
      const Phase sat = run_phase(app, viewer, phone, jpegs, 0, 500, 60);
      const Phase paced = run_phase(app, viewer, phone, jpegs, kPacedFps, 150, 15);
      if (!sat.completed || !paced.completed) {
        state.SkipWithError("the stream ended early");
        return;
      }
      alone_fps.push_back(alone.fps);
      alone_ms.push_back(alone.median_ms);
      e2e_fps.push_back(sat.fps);
      e2e_ratio.push_back(sat.fps / alone.fps);
      paced_fps.push_back(paced.fps);
      if (old.fps > 0) {
        old_fps.push_back(old.fps);
        old_ms.push_back(old.median_ms);
        e2e_vs_old.push_back(sat.fps / old.fps);
      }
      sat_all.add(sat);
      paced_all.add(paced);
      if (round == 0) sat_all.rss_warm_mib = sat.rss_warm_mib;
      sat_all.rss_end_mib = sat.rss_end_mib;
    }
    auto& c = state.counters;
    c["rounds"] = rounds;
    c["label_w"] = label_w;
    c["label_h"] = label_h;
    c["threads"] = vi::LanczosResampler::default_threads();
    c["jpeg_KiB"] = static_cast<double>((*jpegs)[0].size()) / 1024.0;
    c["alone_fps"] = median(alone_fps);
    c["alone_ms"] = median(alone_ms);
    c["alone_old_fps"] = median(old_fps);
    c["alone_old_ms"] = median(old_ms);
    c["e2e_fps"] = median(e2e_fps);
    c["e2e_ratio"] = median(e2e_ratio);
    c["e2e_vs_old"] = median(e2e_vs_old);
    c["sat_lat_p50_ms"] = percentile(sat_all.lat, 0.5);
    c["sat_lat_p99_ms"] = percentile(sat_all.lat, 0.99);
    c["sat_added_p50_ms"] = percentile(sat_all.added, 0.5);
    c["paced_fps"] = median(paced_fps);
    c["paced_lat_p50_ms"] = percentile(paced_all.lat, 0.5);
    c["paced_lat_p99_ms"] = percentile(paced_all.lat, 0.99);
    c["paced_transfer_ms"] = percentile(paced_all.transfer, 0.5);
    c["paced_work_ms"] = percentile(paced_all.work, 0.5);
    c["paced_swap_ms"] = percentile(paced_all.swap, 0.5);
    c["paced_added_p50_ms"] = percentile(paced_all.added, 0.5);
    c["paced_added_p99_ms"] = percentile(paced_all.added, 0.99);
    c["paced_rows_ahead"] = paced_all.rows ? static_cast<double>(paced_all.rows_ahead) / paced_all.rows : 0.0;
    c["rss_warm_MiB"] = sat_all.rss_warm_mib;
    c["rss_end_MiB"] = sat_all.rss_end_mib;
    c["rss_peak_MiB"] = peak_rss_mib();
    c["order_errors"] = sat_all.order_errors + paced_all.order_errors;
    c["load_start"] = load_start;
    c["load_end"] = load_average();
  }
}

BENCHMARK(BM_EndToEndTls)
    ->ArgNames({"w", "h", "rounds"})
    ->Args({1080, 2400, 5})
    ->Args({720, 1600, 5})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The main thread's share of a frame: a new photo per frame (made from the
// pixels, label reconfigured, old photo deleted) against the pixels written
// over the photo already shown, and against the swap alone of a photo
// filled beforehand (a hidden label keeps it ready to show); each followed
// by Tk's redraw.
void BM_PhotoSwap(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (tools/with-display.sh)");
    return;
  }
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  tk::App app;
  app.call({"wm", "geometry", ".", "520x900"});
  app.call({"label", ".video", "-background", "black"});
  app.call({"pack", ".video", "-fill", "both", "-expand", 1});
  app.run_until([] { return false; }, 300);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7);
  tk::Photo shown, back;
  if (mode == 2) {
    shown = tk::Photo::from_rgb(app, rgb.data(), w, h);
    back = tk::Photo::from_rgb(app, rgb.data(), w, h);
    app.call({"label", ".holder_a", "-image", shown.name()});
    app.call({"label", ".holder_b", "-image", back.name()});
  }
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      back.put_rgb(rgb.data(), w, h);
      state.ResumeTiming();
      app.call({".video", "configure", "-image", back.name(), "-text", ""});
      std::swap(shown, back);
    } else if (mode == 1 && shown) {
      Tk_PhotoHandle handle = Tk_FindPhoto(app.interp(), shown.name().c_str());
      Tk_PhotoImageBlock block{rgb.data(), w, h, w * 3, 3, {0, 1, 2, 3}};
      Tk_PhotoPutBlock(app.interp(), handle, &block, 0, 0, w, h, TK_PHOTO_COMPOSITE_SET);
    } else {
      tk::Photo photo = tk::Photo::from_rgb(app, rgb.data(), w, h);
      app.call({".video", "configure", "-image", photo.name(), "-text", ""});
      shown = std::move(photo);
    }
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PhotoSwap)
    ->ArgNames({"w", "h", "mode"})
    ->Args({405, 900, 0})
    ->Args({405, 900, 1})
    ->Args({405, 900, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
