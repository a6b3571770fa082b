// Remote input end to end over real TLS on loopback: the real viewer under
// an X display, the simulated phone's input commands.
//
// BM_KeyboardQueueThroughput: 2,000 one-character text commands put into
// the keyboard queue as fast as it takes them (kept full), delivered one at
// a time with every reply awaited.
//   queue_cmds_per_s    on the worker's kept-alive pinned connection
//   connections         connections the worker used for them
//   fresh_cmds_per_s    the same commands one at a time, each on a new
//                       pinned session (TCP and TLS handshake per command)
// BM_TypingLatency: bursts of three characters 20 ms apart, fed to the
// key handler; from the last key press until the phone has the "/type".
//   type_p50_ms, type_p95_ms, type_max_ms    (90 ms of it is the batch)
// BM_TapLatency: a click on the picture; from the button release until the
// phone has the "/smarttap" (a new connection per command).
//   tap_p50_ms, tap_p95_ms, tap_max_ms
//
// Needs $DISPLAY (tools/with-display.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "input_endpoints.h"
#include "link/connection_inputs.h"
#include "link/http_client.h"
#include "shell/remote_mirror_viewer.h"
#include "sim_phone.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "token_book.h"
#include "toolkit/tk.h"

namespace {

namespace sim = velquora::sim;
namespace tf = velquora::test_frames;
using Clock = std::chrono::steady_clock;
using velquora::bench::ms_between;
using velquora::bench::percentile;
using velquora::bench::TempAppData;

const std::string kPin = "864209";
const std::string kToken = "bench-token";

// A viewer showing the phone's stream with remote control granted.
struct Session {
  TempAppData appdata;
  sim::SimPhone phone;
  std::shared_ptr<sim::TokenBook> book = std::make_shared<sim::TokenBook>();
  std::shared_ptr<sim::InputEndpoints> input = sim::install_input_endpoints(phone, book);
  tk::App app;
  velquora::RemoteMirrorViewer viewer{app};
  bool ready = false;

  Session() {
    sim::install_stream_endpoint(
        phone, {.pin = kPin, .frames = sim::share_frames(tf::make_jpeg_frames({360, 800}, 4)), .fps = 10});
    viewer.trusted_tls_fingerprints.insert(phone.certificate().fingerprint);
    viewer.device_ip_var.set(phone.address());
    viewer.session_pin_var.set(kPin);
    app.run_until([&] { return viewer.label_size_for_reader.load() != 0; }, 5000);
    app.run_until([] { return false; }, 300);
    viewer.start();
    ready = app.run_until([&] { return viewer.last_display_box.img_w > 0; }, 10000);
    book->issue(kToken);
    viewer.set_control_token(kToken);
  }
  ~Session() {
    viewer.force_close_stream_connection();
    viewer.stop_keyboard_command_worker();
  }
  bool wait_commands(std::size_t n, int ms) {
    return app.run_until([&] { return input->wait_for_commands(n, 0); }, ms);
  }
};

// A session showing the picture; none, with the benchmark skipped, when no
// picture came.
std::unique_ptr<Session> open_session(benchmark::State& state) {
  auto s = std::make_unique<Session>();
  if (s->ready) return s;
  state.SkipWithError("no picture");
  return nullptr;
}

// The counters <name>_p50_ms, <name>_p95_ms and <name>_max_ms.
void report_latency(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  state.counters[name + "_p50_ms"] = percentile(ms, 0.5);
  state.counters[name + "_p95_ms"] = percentile(ms, 0.95);
  state.counters[name + "_max_ms"] = percentile(ms, 1.0);
}

bool need_display(benchmark::State& state) {
  if (std::getenv("DISPLAY")) return true;
  state.SkipWithError("needs an X display (tools/with-display.sh)");
  return false;
}

void BM_KeyboardQueueThroughput(benchmark::State& state) {
  if (!need_display(state)) return;
  constexpr std::size_t kCommands = 2000;
  constexpr std::size_t kFresh = 300;
  for (auto _ : state) {
    const auto opened = open_session(state);
    if (!opened) return;
    Session& s = *opened;
    std::size_t queued = 0;
    const auto begin = Clock::now();
    const bool done = s.app.run_until(
        [&] {
          while (queued < kCommands && s.viewer.keyboard_command_queue->size() < 512) {
            s.viewer.queue_keyboard_control("/type?text=a");
            ++queued;
          }
          return s.input->wait_for_commands(kCommands, 0);
        },
        60000);
    if (!done) {
      state.SkipWithError("commands did not arrive");
      return;
    }
    const auto commands = s.input->commands();
    std::set<std::uint64_t> connections;
    for (const auto& c : commands) connections.insert(c.connection_id);
    state.counters["queue_cmds_per_s"] = kCommands / (ms_between(begin, commands.back().replied) / 1000.0);
    state.counters["connections"] = static_cast<double>(connections.size());

    // The same commands, each on a new pinned session.
    const std::string url =
        s.viewer.control_url_var.get() + velquora::link::append_control_token("/type?text=a", kToken);
    double fresh_ms = 0;
    std::thread([&] {
      velquora::link::RequestOptions options;
      options.timeout(2.0);
      const auto t0 = Clock::now();
      for (std::size_t i = 0; i < kFresh; ++i) {
        velquora::link::PinnedSession session(s.phone.certificate().fingerprint);
        session.get(url, options);
        session.close();
      }
      fresh_ms = ms_between(t0, Clock::now());
    }).join();
    state.counters["fresh_cmds_per_s"] = kFresh / (fresh_ms / 1000.0);
  }
}
BENCHMARK(BM_KeyboardQueueThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypingLatency(benchmark::State& state) {
  if (!need_display(state)) return;
  constexpr int kBursts = 40;
  for (auto _ : state) {
    const auto opened = open_session(state);
    if (!opened) return;
    Session& s = *opened;
    const std::string label = *s.viewer.label_video;
    std::vector<double> latency;
    for (int burst = 0; burst < kBursts; ++burst) {
      const std::size_t before = s.input->count();
      Clock::time_point last;
      for (const char* key : {"a", "b", "c"}) {
        s.app.run_until([] { return false; }, 20);
        last = Clock::now();
        s.app.call({"event", "generate", label, "<KeyPress>", "-keysym", key, "-when", "now"});
      }
      if (!s.wait_commands(before + 1, 3000)) {
        state.SkipWithError("text did not arrive");
        return;
      }
      latency.push_back(ms_between(last, s.input->commands()[before].arrived));
    }
    report_latency(state, "type", latency);
  }
}
BENCHMARK(BM_TypingLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TapLatency(benchmark::State& state) {
  if (!need_display(state)) return;
  constexpr int kTaps = 60;
  for (auto _ : state) {
    const auto opened = open_session(state);
    if (!opened) return;
    Session& s = *opened;
    const std::string label = *s.viewer.label_video;
    const auto box = s.viewer.last_display_box;
    const int x = box.offset_x + box.img_w / 2, y = box.offset_y + box.img_h / 2;
    const int root_x = s.app.call_int({"winfo", "rootx", label}) + x;
    const int root_y = s.app.call_int({"winfo", "rooty", label}) + y;
    std::vector<double> latency;
    for (int tap = 0; tap < kTaps; ++tap) {
      const std::size_t before = s.input->count();
      s.app.call({"event", "generate", label, "<ButtonPress-1>", "-x", x, "-y", y, "-rootx", root_x, "-rooty", root_y,
                  "-when", "now"});
      const auto release = Clock::now();
      s.app.call({"event", "generate", label, "<ButtonRelease-1>", "-x", x, "-y", y, "-rootx", root_x, "-rooty", root_y,
                  "-when", "now"});
      if (!s.wait_commands(before + 1, 3000)) {
        state.SkipWithError("tap did not arrive");
        return;
      }
      latency.push_back(ms_between(release, s.input->commands()[before].arrived));
      s.app.run_until([] { return false; }, 20);
    }
    report_latency(state, "tap", latency);
  }
}
BENCHMARK(BM_TapLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
