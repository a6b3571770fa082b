// What a frame costs the viewer's process, against the work a frame cannot
// do without, measured side by side in one run: the viewer's stream reader
// and the swap of the photo under an X display in this process, the
// simulated phone over TLS on loopback in a child process forked before any
// thread starts (so the process's CPU is the viewer's alone). Run it under
// taskset to give it fewer CPUs; the helper threads follow the CPUs it may
// use. The phone inherits that CPU set unless VELQUORA_BENCH_PHONE_CPUS
// names others ("2,3" or "2-3"), as a real phone's work is done elsewhere.
//
// BM_FrameCost, one run per frame size (phone frames into the mirror's
// label at its default size):
//   essential_ms        one thread alone, on the same frames in the same run:
//                       libjpeg-turbo's decode to RGB plus the resample on
//                       one thread, CPU time per frame (decode_ms and
//                       resample_ms its parts; decode_wall_ms the decode's
//                       median wall time, decode_fps its rate)
//   essential_paced_ms  the same one-thread work with each frame started
//                       1/30 s after the one before, as the phone paces the
//                       stream; paced_cpu_ratio_paced = paced_cpu_ms /
//                       essential_paced_ms
//   photo_ms            the toolkit's share, which no frame shown can do
//                       without either: the displayed-size frame into a
//                       photo image and the label switched to it and
//                       redrawn, on the main thread at the phone's pace,
//                       process CPU per frame; paced_cpu_ratio_photo =
//                       paced_cpu_ms / (essential_paced_ms + photo_ms)
//   busy_decode_ms      the one-thread decode's CPU per frame while as many
//                       threads as the stream has helpers only compute
//                       beside it; busy_slowdown = that / the decode's alone
//                       (the mean of the two references before it): what
//                       running threads side by side costs each of them on
//                       this machine
//   paced_cpu_ms        the viewer process's user + system time while the
//                       phone sends 30 frames a second (for
//                       VELQUORA_BENCH_SECONDS, 30 by default), divided by
//                       the frames shown then; paced_cpu_ratio =
//                       paced_cpu_ms / essential_ms. The paced time is split
//                       into VELQUORA_BENCH_ROUNDS stream sessions (3 by
//                       default) with the essential work measured before,
//                       between and after them, so that the machine's drift
//                       shows on both sides: each round is held against the
//                       references on either side of it (essential_ms is
//                       their mean, weighted by the round's frames), and
//                       paced_cpu_ratio_min, _max are the rounds' extremes
//   paced_reader_ms     of that, the stream's receiving and reading threads
//                       and the resample helpers (paced_reader_ratio to
//                       essential_ms; paced_receive_ms the receiving
//                       thread's: TLS, the socket and the cut), and
//                       paced_main_ms the main thread's (photo and swap);
//                       the rest is the viewer's other threads
//   paced_phone_ms      the phone process's CPU per frame then (not in
//                       paced_cpu_ms)
//   paced_lat_p50_ms    last byte handed to the phone's socket until the
//                       photo is set, median of those frames; paced_lat_over
//                       = that less decode_wall_ms
//   paced_transfer_ms, _work_ms, _swap_ms  the latency's parts (medians):
//                       last byte to the frame's cut, cut to resampled, and
//                       the hand-over and swap on the main thread
//   paced_minflt        page faults per frame shown (ru_minflt), and
//                       paced_wakeups the resample helpers' wake-ups per frame
//   rss_start/end_MiB   resident memory when a paced round's figures start
//                       and end, of the round whose memory grew most
//   free_fps            frames shown per second with the phone sending as fast
//                       as the viewer takes them; free_ratio = free_fps /
//                       the decode rate measured on either side of that run
//                       (decode_fps is the mean of every reference);
//                       free_cpu_ms the process's CPU per frame
//                       then (free_reader_ms, free_receive_ms,
//                       free_main_ms its parts);
//                       essential_fps the one thread's rate of decode
//                       plus resample
//   threads             the stream reader and its resample helpers (as many
//                       as the CPUs allow, or VELQUORA_BENCH_FRAME_THREADS);
//   cpus                the CPUs the process may use
//   load_start, _end    the machine's one-minute load average
//
// Needs $DISPLAY (tools/with-display.sh).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "imaging/band_pool.h"
#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"
#include "link/tls_identity.h"
#include "shell/remote_mirror_viewer.h"
#include "sim_phone.h"
#include "stream/frame_fit.h"
#include "stream/stream_reader.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "toolkit/tk.h"

namespace {

namespace tf = velquora::test_frames;
namespace vs = velquora::stream;
namespace vi = velquora::imaging;
namespace sim = velquora::sim;
using Clock = std::chrono::steady_clock;
using velquora::bench::load_average;
using velquora::bench::percentile;
using velquora::bench::rss_mib;
using velquora::bench::TempAppData;

constexpr int kDistinctFrames = 60;
constexpr std::chrono::microseconds kPhonePeriod(33333);  // 30 frames a second
const std::string kPin = "246810";

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Usage {
  double cpu_ms = 0;
  long minflt = 0;
  // From /proc, in clock ticks' resolution: the stream reader and its
  // helpers, the main thread, and the rest (the file monitor, ...).
  double stream_ms = 0, main_ms = 0;
  double receive_ms = 0;  // of stream_ms, the receiving thread's
};

// utime + stime in milliseconds from a /proc stat line. The name sits in
// parentheses and may hold blanks; fields count on from the closing one.
// 0 for a line that is not one.
double stat_cpu_ms(const std::string& line) {
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// utime + stime of every thread of the process, split as in Usage.
void thread_usage(Usage& u) {
  const pid_t self = getpid();
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = line.substr(open + 1, close - open - 1);
    const double ms = stat_cpu_ms(line);
    if (std::stol(task.path().filename().string()) == self)
      u.main_ms += ms;
    else if (name == "VelquoraStream" || name == "VelquoraReceive")
      u.stream_ms += ms;
    if (name == "VelquoraReceive") u.receive_ms += ms;
  }
}

Usage process_usage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  Usage out{ms(u.ru_utime) + ms(u.ru_stime), u.ru_minflt};
  thread_usage(out);
  return out;
}

// FNV-1a over the frames, so that both processes are seen to stream and
// measure the same bytes.
std::uint64_t checksum(const std::vector<std::vector<std::uint8_t>>& frames) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& f : frames)
    for (const std::uint8_t b : f) h = (h ^ b) * 1099511628211ull;
  return h;
}

// user + system time of another process, from /proc/<pid>/stat.
double process_cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  return stat_cpu_ms(line);
}

// "2,3" or "0-1,4" into set; false for an empty or malformed list.
bool parse_cpu_list(const char* text, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int a = 0, b = 0;
    char dash = 0;
    std::istringstream p(part);
    if (!(p >> a)) return false;
    b = a;
    if (p >> dash && (dash != '-' || !(p >> b))) return false;
    if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  return CPU_COUNT(&set) > 0;
}

// The simulated phone in a child process, forked from main() while the
// process has one thread. It is told by line over a pipe which frames to
// make and when to (re)install its stream at what rate; the times at which
// each frame's last byte went to its socket come back through memory shared
// with the viewer (steady_clock is the machine's monotonic clock in both).
class PhoneProcess {
 public:
  static constexpr std::size_t kSentSlots = std::size_t{1} << 17;

  // Forks the phone; returns in the parent only.
  static void start() {
    if (instance_) return;
    void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::perror("mmap");
      std::exit(2);
    }
    auto* sh = new (shared) Shared;
    instance_ = new PhoneProcess(sh);
    instance_->address_ = instance_->child_.ask("hello");
  }

  // Closes the pipe (the child ends) and reaps the child.
  static void stop() {
    delete instance_;
    instance_ = nullptr;
  }

  static PhoneProcess& get() { return *instance_; }

  // "<address> <certificate fingerprint>"
  std::string address() const { return address_.substr(0, address_.find(' ')); }
  std::string fingerprint() const { return address_.substr(address_.find(' ') + 1); }
  pid_t pid() const { return child_.pid(); }

  // Makes the child render the same frames; false if its bytes differ.
  bool use_frames(tf::Resolution size, const sim::Frames& expected) {
    const std::string reply = child_.ask("frames " + std::to_string(size.width) + " " + std::to_string(size.height));
    return reply == std::to_string(checksum(*expected));
  }

  // A fresh stream endpoint at that rate; its frames' send times start
  // again at position 0 (stale connections of earlier streams no longer
  // write them).
  void install_stream(double fps) { child_.ask("stream " + std::to_string(fps)); }

  std::int64_t sent_ns(std::size_t position) const {
    return position < kSentSlots ? shared_->sent_ns[position].load() : 0;
  }

 private:
  struct Shared {
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::int64_t> sent_ns[kSentSlots];
  };

  explicit PhoneProcess(Shared* shared)
      : shared_(shared), child_([shared](FILE* in, FILE* out) { return child_main(*shared, in, out); }) {}

  static int child_main(Shared& shared, FILE* in, FILE* out) {
    try {
      if (const char* cpus = std::getenv("VELQUORA_BENCH_PHONE_CPUS")) {
        cpu_set_t set;
        if (!parse_cpu_list(cpus, set) || sched_setaffinity(0, sizeof set, &set) != 0) {
          std::fprintf(stderr, "VELQUORA_BENCH_PHONE_CPUS: not a usable CPU list: %s\n", cpus);
          return 2;
        }
      }
      velquora::link::init_process();
      sim::SimPhone phone;
      sim::Frames frames;
      char buf[256];
      while (std::fgets(buf, sizeof buf, in)) {
        std::istringstream cmd(buf);
        std::string verb;
        cmd >> verb;
        std::string reply = "ok";
        if (verb == "hello") {
          reply = phone.address() + " " + phone.certificate().fingerprint;
        } else if (verb == "frames") {
          tf::Resolution size{};
          cmd >> size.width >> size.height;
          frames = sim::share_frames(tf::make_jpeg_frames(size, kDistinctFrames));
          reply = std::to_string(checksum(*frames));
        } else if (verb == "stream") {
          double fps = 0;
          cmd >> fps;
          const std::uint64_t generation = shared.generation.fetch_add(1) + 1;
          for (auto& t : shared.sent_ns) t.store(0, std::memory_order_relaxed);
          sim::install_stream_endpoint(
              phone, {.pin = kPin, .frames = frames, .fps = fps, .on_frame_sent = [&shared, generation](std::size_t n) {
                        if (n < kSentSlots && shared.generation.load() == generation) shared.sent_ns[n] = now_ns();
                      }});
        }
        std::fprintf(out, "%s\n", reply.c_str());
        std::fflush(out);
      }
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "phone process: %s\n", e.what());
      return 1;
    }
  }

  static inline PhoneProcess* instance_ = nullptr;
  Shared* shared_;
  velquora::bench::ChildProcess child_;
  std::string address_;
};

struct Essential {
  double decode_cpu_ms = 0, resample_cpu_ms = 0;  // per frame, mean
  double decode_wall_ms = 0;                      // median
  double decode_fps = 0;                          // 1 / mean decode wall time
  double fps = 0;                                 // decode and resample, one after the other
};

// One thread, nothing shared: the decode, then the resample on that thread;
// with a period, each frame starts that long after the one before (the
// thread sleeps in between, as the stream's threads do at the phone's pace).
Essential essential_work(const sim::Frames& jpegs, int label_w, int label_h, int frames,
                         std::chrono::microseconds period = std::chrono::microseconds(0), int busy_neighbours = 0) {
  Essential e;
  // Threads that only compute, beside the one measured: what running other
  // threads at the same time costs one thread on this machine (shared cores
  // or a shared power budget slow each thread down).
  std::atomic<bool> busy{true};
  std::vector<std::thread> neighbours;
  for (int i = 0; i < busy_neighbours; ++i)
    neighbours.emplace_back([&busy] {
      std::uint64_t x = 88172645463325252ull;
      while (busy.load(std::memory_order_relaxed))
        for (int k = 0; k < 4096; ++k) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      benchmark::DoNotOptimize(x);
    });
  std::thread([&] {
    vi::JpegDecoder decoder;
    vi::LanczosResampler one(vi::LanczosResampler::Path::fastest, 1);
    vi::RgbImage img;
    std::vector<std::uint8_t> out;
    std::vector<double> decode_wall;
    double decode_cpu = 0, resample_cpu = 0, decode_wall_sum = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < frames; ++i) {
      if (period.count() > 0) std::this_thread::sleep_until(begin + period * i);
      const auto t0 = Clock::now();
      const double c0 = thread_cpu_ms();
      decoder.decode((*jpegs)[static_cast<std::size_t>(i) % jpegs->size()], img);
      const double c1 = thread_cpu_ms();
      const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const auto box = vs::fit_frame(img.width, img.height, label_w, label_h);
      out.resize(static_cast<std::size_t>(box->img_w) * box->img_h * 3);
      one.resize(img.pixels.data(), img.width, img.height, img.stride(), out.data(), box->img_w, box->img_h,
                 static_cast<std::size_t>(box->img_w) * 3);
      benchmark::DoNotOptimize(out.data());
      resample_cpu += thread_cpu_ms() - c1;
      decode_cpu += c1 - c0;
      decode_wall.push_back(wall);
      decode_wall_sum += wall;
    }
    e.fps = frames / std::chrono::duration<double>(Clock::now() - begin).count();
    e.decode_cpu_ms = decode_cpu / frames;
    e.resample_cpu_ms = resample_cpu / frames;
    e.decode_wall_ms = percentile(decode_wall, 0.5);
    e.decode_fps = 1e3 * frames / decode_wall_sum;
  }).join();
  busy = false;
  for (auto& t : neighbours) t.join();
  return e;
}

// What the toolkit costs a frame, on the main thread in the same run: the
// frame at its displayed size into a photo image (the toolkit's copy, its
// conversion to the display's pixels and the transfer to the X server),
// then the label switched to that photo and redrawn, two photos taking
// turns as the viewer's do; paced like the phone's frames. Process CPU
// per frame (the viewer streams nothing meanwhile).
// A few of the frames at their displayed size, made once for every photo
// measure of a run.
struct DisplayedFrames {
  int width = 0, height = 0;
  std::vector<std::vector<std::uint8_t>> rgb;
};

DisplayedFrames displayed_frames(const sim::Frames& jpegs, int label_w, int label_h) {
  vi::JpegDecoder decoder;
  vi::LanczosResampler one(vi::LanczosResampler::Path::fastest, 1);
  vi::RgbImage img;
  DisplayedFrames out;
  for (std::size_t i = 0; i < std::min<std::size_t>(jpegs->size(), 8); ++i) {
    decoder.decode((*jpegs)[i], img);
    const auto box = vs::fit_frame(img.width, img.height, label_w, label_h);
    out.width = box->img_w;
    out.height = box->img_h;
    auto& rgb = out.rgb.emplace_back(static_cast<std::size_t>(out.width) * out.height * 3);
    one.resize(img.pixels.data(), img.width, img.height, img.stride(), rgb.data(), out.width, out.height,
               static_cast<std::size_t>(out.width) * 3);
  }
  return out;
}

double photo_cost_ms(tk::App& app, const DisplayedFrames& shown, int frames) {
  const int w = shown.width, h = shown.height;
  const std::string top = ".bench_photo";
  app.call({"toplevel", top});
  app.call({"label", top + ".video", "-borderwidth", 0});
  app.call({"pack", top + ".video"});
  app.call({"update"});
  tk::Photo photos[2] = {tk::Photo::blank(app, w, h), tk::Photo::blank(app, w, h)};
  // Each photo keeps an instance of its own, as the viewer's hidden holders
  // do, so a switch never converts a whole picture afresh.
  app.call({"label", top + ".hold0", "-image", photos[0].name()});
  app.call({"label", top + ".hold1", "-image", photos[1].name()});
  const auto put = [&](int i) {
    tk::Photo& back = photos[i % 2];
    back.put_rgb(shown.rgb[static_cast<std::size_t>(i) % shown.rgb.size()].data(), w, h);
    app.call({top + ".video", "configure", "-image", back.name()});
    app.call({"update", "idletasks"});
  };
  for (int i = 0; i < 10; ++i) put(i);
  const Usage before = process_usage();
  const auto begin = Clock::now();
  for (int i = 0; i < frames; ++i) {
    std::this_thread::sleep_until(begin + kPhonePeriod * i);
    put(i);
  }
  const Usage after = process_usage();
  app.call({"destroy", top});
  return (after.cpu_ms - before.cpu_ms) / frames;
}

struct Phase {
  bool completed = false;
  double frames = 0;  // swaps in the measured span
  double fps = 0;
  double cpu_ms = 0;                  // per frame shown in the measured span
  double stream_ms = 0, main_ms = 0;  // its parts, per frame
  double receive_ms = 0;              // of stream_ms, per frame
  double phone_ms = 0;                // the phone process's, per frame
  double minflt = 0;                  // per frame
  double wakeups = 0;                 // per frame
  double rss_start = 0, rss_end = 0;
  int threads = 0;
  std::vector<double> lat;
  std::vector<double> transfer, work, swap;  // last byte -> cut -> resampled -> photo set
};

// A stream session with the phone at phone_fps (0: as fast as it goes): the
// first warmup swaps are left out, then the figures run for `seconds` (or
// for `frames` swaps when seconds is 0).
Phase run_phase(tk::App& app, velquora::RemoteMirrorViewer& viewer, PhoneProcess& phone, double phone_fps, int warmup,
                double seconds, int frames) {
  const std::size_t cap =
      std::min(PhoneProcess::kSentSlots,
               static_cast<std::size_t>(warmup) +
                   static_cast<std::size_t>(seconds > 0 ? seconds * (phone_fps > 0 ? phone_fps : 1000) : frames) + 256);
  phone.install_stream(phone_fps);
  Phase result;
  std::vector<std::int64_t> swapped_ns(cap), cut_ns(cap), prepared_ns(cap);
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  int swaps = 0;
  int first = -1, last = -1;
  Usage at_start, at_end;
  double phone_start = 0, phone_end = 0;
  long long wakeups_start = 0, wakeups_end = 0;
  Clock::time_point started;
  bool done = false;

  viewer.start();
  auto reader = viewer.current_stream_reader();
  if (!reader) return result;
  reader->on_swapped = [&](const vs::DisplayFrame&, const vs::StreamReaderThread::FrameTimes& t) {
    const auto k = static_cast<std::size_t>(swaps);
    if (k < cap) {
      swapped_ns[k] = now_ns();
      cut_ns[k] = ns(t.cut);
      prepared_ns[k] = ns(t.prepared);
    }
    ++swaps;
    if (done) return;
    if (swaps == warmup) {
      first = swaps - 1;
      at_start = process_usage();
      phone_start = process_cpu_ms(phone.pid());
      wakeups_start = reader->resampler.helper_wakeups();
      result.rss_start = rss_mib();
      started = Clock::now();
    } else if (first >= 0 && (seconds > 0 ? Clock::now() - started >= std::chrono::duration<double>(seconds)
                                          : swaps - 1 - first >= frames)) {
      at_end = process_usage();
      phone_end = process_cpu_ms(phone.pid());
      wakeups_end = reader->resampler.helper_wakeups();
      result.rss_end = rss_mib();
      last = swaps - 1;
      done = true;
    }
    if (k + 2 >= cap) done = true;
  };
  bool timed_out = false;
  const std::string watchdog =
      app.after(static_cast<int>(1000 * (seconds > 0 ? seconds : 0) + 180000), [&] { timed_out = true; });
  while (!done && !timed_out && viewer.running) Tcl_DoOneEvent(TCL_ALL_EVENTS);
  app.cancel(watchdog);
  result.threads = reader->resampler.helpers_started() + 1;
  viewer.stop();
  for (int i = 0; i < 1000 && !reader->finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (last <= first) return result;

  result.completed = true;
  const double n = last - first;
  result.frames = n;
  const auto ufirst = static_cast<std::size_t>(first), ulast = static_cast<std::size_t>(last);
  result.fps = n / (static_cast<double>(swapped_ns[ulast] - swapped_ns[ufirst]) / 1e9);
  result.cpu_ms = (at_end.cpu_ms - at_start.cpu_ms) / n;
  result.stream_ms = (at_end.stream_ms - at_start.stream_ms) / n;
  result.main_ms = (at_end.main_ms - at_start.main_ms) / n;
  result.receive_ms = (at_end.receive_ms - at_start.receive_ms) / n;
  result.phone_ms = (phone_end - phone_start) / n;
  result.minflt = static_cast<double>(at_end.minflt - at_start.minflt) / n;
  result.wakeups = static_cast<double>(wakeups_end - wakeups_start) / n;
  const auto ms = [](std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; };
  for (std::size_t i = ufirst + 1; i <= ulast; ++i) {
    const std::int64_t sent = phone.sent_ns(i);
    result.lat.push_back(ms(sent, swapped_ns[i]));
    result.transfer.push_back(ms(sent, cut_ns[i]));
    result.work.push_back(ms(cut_ns[i], prepared_ns[i]));
    result.swap.push_back(ms(prepared_ns[i], swapped_ns[i]));
  }
  return result;
}

// Rounds of one paced session each, merged: per-frame figures weighted by
// the frames of each round, the latency samples pooled.
Phase merge(const std::vector<Phase>& rounds) {
  Phase all;
  all.completed = !rounds.empty();
  double seconds = 0;
  for (const Phase& p : rounds) {
    all.completed = all.completed && p.completed;
    const double n = p.frames;
    all.frames += n;
    seconds += p.fps > 0 ? n / p.fps : 0;
    all.cpu_ms += p.cpu_ms * n;
    all.stream_ms += p.stream_ms * n;
    all.main_ms += p.main_ms * n;
    all.receive_ms += p.receive_ms * n;
    all.phone_ms += p.phone_ms * n;
    all.minflt += p.minflt * n;
    all.wakeups += p.wakeups * n;
    all.threads = p.threads;
    for (auto [to, from] :
         {std::pair{&all.lat, &p.lat}, {&all.transfer, &p.transfer}, {&all.work, &p.work}, {&all.swap, &p.swap}})
      to->insert(to->end(), from->begin(), from->end());
  }
  if (all.frames > 0) {
    for (double* v :
         {&all.cpu_ms, &all.stream_ms, &all.main_ms, &all.receive_ms, &all.phone_ms, &all.minflt, &all.wakeups})
      *v /= all.frames;
  }
  all.fps = seconds > 0 ? all.frames / seconds : 0;
  // Sessions differ in what they hold, so memory is compared within one:
  // the round whose memory grew most.
  for (const Phase& p : rounds) {
    if (&p == &rounds.front() || p.rss_end - p.rss_start > all.rss_end - all.rss_start) {
      all.rss_start = p.rss_start;
      all.rss_end = p.rss_end;
    }
  }
  return all;
}

int env_int(const char* name, int fallback) {
  const char* s = std::getenv(name);
  const int v = s ? std::atoi(s) : 0;
  return v > 0 ? v : fallback;
}

double bench_seconds() {
  const char* s = std::getenv("VELQUORA_BENCH_SECONDS");
  const double v = s ? std::atof(s) : 0;
  return v > 0 ? v : 30;
}

void BM_FrameCost(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (tools/with-display.sh)");
    return;
  }
  const tf::Resolution size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const sim::Frames jpegs = sim::share_frames(tf::make_jpeg_frames(size, kDistinctFrames));
  const double seconds = bench_seconds();
  PhoneProcess& phone = PhoneProcess::get();
  if (!phone.use_frames(size, jpegs)) {
    state.SkipWithError("the phone process made other frames");
    return;
  }

  for (auto _ : state) {
    const double load_start = load_average();
    TempAppData appdata;
    tk::App app;
    velquora::RemoteMirrorViewer viewer(app);
    viewer.trusted_tls_fingerprints.insert(phone.fingerprint());
    viewer.device_ip_var.set(phone.address());
    viewer.session_pin_var.set(kPin);
    app.run_until([&] { return viewer.label_size_for_reader.load() != 0; }, 5000);
    app.run_until([] { return false; }, 300);  // the window settles
    const std::uint64_t label = viewer.label_size_for_reader.load();
    const int label_w = static_cast<int>(label >> 32), label_h = static_cast<int>(label & 0xffffffffu);

    // The machine's speed drifts over a run, so the paced stream runs in
    // rounds with the essential work measured between them: each round is
    // held against the mean of the references on either side.
    viewer.stream_frame_threads = env_int("VELQUORA_BENCH_FRAME_THREADS", 0);
    const int rounds = env_int("VELQUORA_BENCH_ROUNDS", 3);
    std::vector<Essential> refs{essential_work(jpegs, label_w, label_h, 150)};
    std::vector<Essential> paced_refs{essential_work(jpegs, label_w, label_h, 60, kPhonePeriod)};
    const DisplayedFrames shown = displayed_frames(jpegs, label_w, label_h);
    std::vector<double> photo_refs{photo_cost_ms(app, shown, 60)};
    std::vector<Phase> paced_rounds;
    std::vector<double> round_ratios;
    double weighted_ref = 0, weighted_paced_ref = 0, weighted_photo = 0;
    for (int r = 0; r < rounds; ++r) {
      paced_rounds.push_back(run_phase(app, viewer, phone, 30, 30, seconds / rounds, 0));
      refs.push_back(essential_work(jpegs, label_w, label_h, 150));
      paced_refs.push_back(essential_work(jpegs, label_w, label_h, 60, kPhonePeriod));
      photo_refs.push_back(photo_cost_ms(app, shown, 60));
      const Phase& p = paced_rounds.back();
      if (!p.completed) break;
      const auto total = [](const Essential& e) { return e.decode_cpu_ms + e.resample_cpu_ms; };
      const double ref = (total(refs[r]) + total(refs[r + 1])) / 2;
      const double paced_ref = (total(paced_refs[r]) + total(paced_refs[r + 1])) / 2;
      round_ratios.push_back(p.cpu_ms / ref);
      weighted_ref += ref * p.frames;
      weighted_paced_ref += paced_ref * p.frames;
      weighted_photo += (photo_refs[r] + photo_refs[r + 1]) / 2 * p.frames;
    }
    const Phase paced = merge(paced_rounds);
    const Phase free = run_phase(app, viewer, phone, 0, 60, 0, 600);
    refs.push_back(essential_work(jpegs, label_w, label_h, 150));
    // As many busy threads as the stream has helpers.
    const Essential beside_busy =
        essential_work(jpegs, label_w, label_h, 150, std::chrono::microseconds(0), paced.threads - 1);
    if (!paced.completed || !free.completed) {
      state.SkipWithError("the stream ended early");
      return;
    }
    const auto mean_of = [&](double Essential::*field) {
      double sum = 0;
      for (const Essential& e : refs) sum += e.*field;
      return sum / static_cast<double>(refs.size());
    };
    const double decode_ms = mean_of(&Essential::decode_cpu_ms);
    const double resample_ms = mean_of(&Essential::resample_cpu_ms);
    const double essential_ms = weighted_ref / paced.frames;
    const double essential_paced_ms = weighted_paced_ref / paced.frames;
    const double photo_ms = weighted_photo / paced.frames;
    const double decode_wall = mean_of(&Essential::decode_wall_ms);
    const double decode_fps = mean_of(&Essential::decode_fps);
    // The free run's reference: the measures on either side of it.
    const Essential& before_free = refs[refs.size() - 2];
    const Essential& after_free = refs.back();
    const double free_decode_fps = (before_free.decode_fps + after_free.decode_fps) / 2;
    auto& c = state.counters;
    c["label_w"] = label_w;
    c["label_h"] = label_h;
    c["cpus"] = vi::usable_cpus();
    c["threads"] = paced.threads;
    c["seconds"] = seconds;
    c["decode_ms"] = decode_ms;
    c["resample_ms"] = resample_ms;
    c["essential_ms"] = essential_ms;
    c["decode_wall_ms"] = decode_wall;
    c["decode_fps"] = decode_fps;
    c["essential_fps"] = mean_of(&Essential::fps);
    c["rounds"] = static_cast<double>(round_ratios.size());
    c["paced_cpu_ratio_min"] = *std::min_element(round_ratios.begin(), round_ratios.end());
    c["paced_cpu_ratio_max"] = *std::max_element(round_ratios.begin(), round_ratios.end());
    c["paced_fps"] = paced.fps;
    c["paced_cpu_ms"] = paced.cpu_ms;
    c["paced_cpu_ratio"] = paced.cpu_ms / essential_ms;
    c["essential_paced_ms"] = essential_paced_ms;
    c["paced_cpu_ratio_paced"] = paced.cpu_ms / essential_paced_ms;
    c["photo_ms"] = photo_ms;
    c["busy_decode_ms"] = beside_busy.decode_cpu_ms;
    c["busy_slowdown"] = beside_busy.decode_cpu_ms / ((before_free.decode_cpu_ms + after_free.decode_cpu_ms) / 2);
    c["paced_cpu_ratio_photo"] = paced.cpu_ms / (essential_paced_ms + photo_ms);
    c["paced_reader_ms"] = paced.stream_ms;
    c["paced_reader_ratio"] = paced.stream_ms / essential_ms;
    c["paced_receive_ms"] = paced.receive_ms;
    c["paced_main_ms"] = paced.main_ms;
    c["paced_phone_ms"] = paced.phone_ms;
    c["paced_lat_p50_ms"] = percentile(paced.lat, 0.5);
    c["paced_lat_over"] = percentile(paced.lat, 0.5) - decode_wall;
    c["paced_transfer_ms"] = percentile(paced.transfer, 0.5);
    c["paced_work_ms"] = percentile(paced.work, 0.5);
    c["paced_swap_ms"] = percentile(paced.swap, 0.5);
    c["paced_minflt"] = paced.minflt;
    c["paced_wakeups"] = paced.wakeups;
    c["rss_start_MiB"] = paced.rss_start;
    c["rss_end_MiB"] = paced.rss_end;
    c["free_fps"] = free.fps;
    c["free_ratio"] = free.fps / free_decode_fps;
    c["free_cpu_ms"] = free.cpu_ms;
    c["free_reader_ms"] = free.stream_ms;
    c["free_receive_ms"] = free.receive_ms;
    c["free_main_ms"] = free.main_ms;
    c["free_phone_ms"] = free.phone_ms;
    c["free_minflt"] = free.minflt;
    c["load_start"] = load_start;
    c["load_end"] = load_average();
  }
}

BENCHMARK(BM_FrameCost)
    ->ArgNames({"w", "h"})
    ->Args({1080, 2400})
    ->Args({720, 1600})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before anything may start a thread: the child runs only the phone.
  PhoneProcess::start();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PhoneProcess::stop();
  return 0;
}
