// A control command's way to the phone over real TLS on loopback, measured
// from the moment the command is handed over until the simulated phone has
// read the request.
//
// BM_ControlCommand/kept_alive:0: the viewer's send_control, as the Back
//   button calls it: its own worker thread, a new pinned session, a new TCP
//   connection and TLS handshake with the fingerprint check, one GET.
// BM_ControlCommand/kept_alive:1: the same GET through one pinned session whose
//   connection stays open between requests (what the state monitor does).
//
// Counters: p50_ms and p99_ms of the samples; each iteration is one command.
// Needs $DISPLAY (tools/with-display.sh) for the viewer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "link/connection_inputs.h"
#include "link/http_client.h"
#include "shell/remote_mirror_viewer.h"
#include "sim_phone.h"
#include "toolkit/tk.h"

namespace {

namespace sim = velquora::sim;
using Clock = std::chrono::steady_clock;
using velquora::bench::percentile;
using velquora::bench::TempAppData;

const std::string kToken = "Vq+bench/token==";

// The phone's "/back": notes when each request arrived, then answers 200.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t count = 0;
  Clock::time_point last{};

  // Waits for the n-th arrival; returns its time, or none after 5 s.
  std::optional<Clock::time_point> wait(std::size_t n) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return count >= n; })) return std::nullopt;
    return last;
  }
};

void BM_ControlCommand(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (tools/with-display.sh)");
    return;
  }
  const bool kept_alive = state.range(0) != 0;
  TempAppData appdata;
  sim::SimPhone phone;
  auto arrivals = std::make_shared<Arrivals>();
  phone.set_handler(sim::control_port, "/back", [arrivals](const sim::Request&, sim::Connection& c) {
    {
      std::lock_guard lock(arrivals->mutex);
      ++arrivals->count;
      arrivals->last = Clock::now();
    }
    arrivals->cv.notify_all();
    c.reply(200, "back done");
  });

  tk::App app;
  velquora::RemoteMirrorViewer viewer(app);
  {
    // The identity as the check leaves it once the user approved.
    std::lock_guard lock(viewer.link_mutex);
    viewer.pinned_tls_fingerprint = phone.certificate().fingerprint;
  }
  viewer.device_ip_var.set(phone.address());
  viewer.set_control_token(kToken);
  const std::string url = velquora::link::control_url_for(phone.address()) +
                          "/back?control_token=" + velquora::text::percent_encode_path(kToken);
  velquora::link::PinnedSession session(phone.certificate().fingerprint);
  velquora::link::RequestOptions options;
  options.timeout(2.0);
  if (kept_alive) session.get(url, options);  // the connection is up before the first sample
  const int idle_workers = viewer.workers.live();
  const auto drain = [&] {
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
  };

  std::vector<double> samples;
  for (auto _ : state) {
    const std::size_t n = arrivals->count + 1;
    const auto began = Clock::now();
    if (kept_alive)
      session.get(url, options);
    else
      viewer.send_control("/back");
    const auto arrived = arrivals->wait(n);
    if (!arrived) {
      state.SkipWithError("the phone did not receive the command");
      break;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(*arrived - began).count());
    state.PauseTiming();
    // The command's worker finishes and its status is shown before the next.
    for (int i = 0; i < 500 && viewer.workers.live() > idle_workers; ++i) {
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  session.close();
  viewer.stop_keyboard_command_worker();
  viewer.workers.wait_idle(std::chrono::seconds(5));
}

BENCHMARK(BM_ControlCommand)
    ->ArgName("kept_alive")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
