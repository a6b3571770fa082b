// The manifest check of an album: 100,000 entries with names of 255 bytes,
// fetched by the real viewer over TLS on loopback from the simulated phone
// and read, in the viewer's own check (its main-thread visit for the
// connection fields included). The phone runs in a child process forked
// before any thread starts, so the memory figures are the viewer's alone.
// The transfer is one the viewer already completed, so the check ends after
// reading the manifest and nothing is downloaded.
//
// BM_ManifestCheck/<body>/chunked:<0|1>, counters:
//   body_MiB        the manifest reply's size; entries its files
//   check_ms        one check, from its call until it returns (the median of
//                   the iterations; the benchmark's own time is the same)
//   peak_MiB        the process's peak resident memory during the checks
//                   (VmHWM, reset before each), peak_growth_MiB that less
//                   the resident memory before the check
//   rss_before_MiB  resident memory before the first check; rss_after_MiB
//                   after the last, and rss_after_growth_MiB the difference
//   read            1 when a check with the transfer not yet completed
//                   started it (the progress of its first file of 100,000
//                   was shown): the whole manifest was read
// The bodies: album (the manifest, within the viewer's limit) and over (the
// same padded past the limit: read up to the limit, then dropped). chunked:1
// sends them without a Content-Length.
//
// Needs $DISPLAY (tools/with-display.sh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "file_endpoints.h"
#include "link/tls_identity.h"
#include "shell/remote_mirror_viewer.h"
#include "sim_phone.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "token_book.h"
#include "toolkit/tk.h"
#include "transfer/transfer_rules.h"

namespace {

namespace fs = std::filesystem;
namespace sim = velquora::sim;
using Clock = std::chrono::steady_clock;
using velquora::bench::peak_rss_mib;
using velquora::bench::percentile;
using velquora::bench::rss_mib;

constexpr std::size_t kEntries = 100'000;
constexpr std::size_t kNameBytes = 255;
const std::string kToken = "bench/control+token=";
const std::string kPin = "123456";
const std::string kTransferId = "album-2026-12-17";

// The album as a phone would list it: a UUID-like id, a camera name of 255
// bytes, a size. The first entry's file exists on the phone.
std::string album_manifest() {
  nlohmann::json files = nlohmann::json::array();
  for (std::size_t i = 0; i < kEntries; ++i) {
    char id[40], stem[64];
    std::snprintf(id, sizeof id, "3f6c0a52-9d1e-4b7a-8c2f-%012zu", i);
    std::snprintf(stem, sizeof stem, "IMG_20261217_%06zu_", i);
    std::string name = stem;
    name.append(kNameBytes - name.size() - 4, 'x');
    name += ".jpg";
    // The first file is downloaded when the check takes the transfer: its
    // part file's name must fit the file system.
    if (i == 0) name = "IMG_20261217_123456.jpg";
    files.push_back({{"id", i == 0 ? "a1" : id}, {"name", name}, {"sizeBytes", 1'000'000 + i * 37}});
  }
  return nlohmann::json{{"ok", true}, {"transferId", kTransferId}, {"transferToken", "tt"}, {"files", files}}.dump();
}

// The same manifest padded one MiB past the viewer's limit.
std::string over_limit_manifest(const std::string& album) {
  std::string body = album;
  body.pop_back();
  body += R"(,"pad":")";
  body.append(velquora::transfer::kManifestReplyLimit + (1 << 20) - body.size(), 'p');
  body += "\"}";
  return body;
}

// The simulated phone in a child process, told by line over a pipe which
// manifest to serve.
class PhoneProcess {
 public:
  static void start() { instance_ = new PhoneProcess; }
  static void stop() {
    delete instance_;
    instance_ = nullptr;
  }
  static PhoneProcess& get() { return *instance_; }

  // "<address> <fingerprint> <album bytes> <over bytes>"
  std::string field(int n) const {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = hello_.find(' ', at) + 1;
    return hello_.substr(at, hello_.find(' ', at) - at);
  }
  std::string address() const { return field(0); }
  std::string fingerprint() const { return field(1); }
  double body_mib(bool over) const { return std::stod(field(over ? 3 : 2)) / (1 << 20); }

  // Serves that manifest from now on.
  void serve(bool over, bool chunked) {
    child_.ask(std::string("serve ") + (over ? "over" : "album") + (chunked ? " 1" : " 0"));
  }

 private:
  PhoneProcess() : child_(child_main), hello_(child_.ask("hello")) {}

  static int child_main(FILE* in, FILE* out) {
    try {
      velquora::link::init_process();
      sim::SimPhone phone;
      auto book = std::make_shared<sim::TokenBook>();
      book->issue(kToken);
      const std::string album = album_manifest();
      const std::string over = over_limit_manifest(album);
      sim::FileTransferScript script;
      script.transfer_id = kTransferId;
      script.transfer_token = "tt";
      script.files.push_back({.id = "a1", .name = "first.jpg", .pattern_bytes = 1'000'037});
      script.manifest_body = album;
      auto files = sim::install_file_endpoints(phone, book, script);
      const sim::Frames frames = sim::share_frames(velquora::test_frames::make_jpeg_frames({120, 200}, 4));
      sim::install_stream_endpoint(phone, {.pin = kPin, .frames = frames, .fps = 2});
      char line[256];
      while (std::fgets(line, sizeof line, in)) {
        const std::string command(line);
        if (command.rfind("hello", 0) == 0) {
          std::fprintf(out, "%s %s %zu %zu\n", phone.address().c_str(), phone.certificate().fingerprint.c_str(),
                       album.size(), over.size());
        } else if (command.rfind("serve ", 0) == 0) {
          script.manifest_body = command.find("over") != std::string::npos ? over : album;
          script.manifest_chunked = command.find(" 1") != std::string::npos;
          files->set_script(script);
          std::fprintf(out, "ok\n");
        }
        std::fflush(out);
      }
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "phone: %s\n", e.what());
      return 2;
    }
  }

  static inline PhoneProcess* instance_ = nullptr;
  velquora::bench::ChildProcess child_;
  std::string hello_;
};

// The peak resident memory counts from here on.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ManifestCheck(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (tools/with-display.sh)");
    return;
  }
  const bool over = state.range(0) != 0;
  const bool chunked = state.range(1) != 0;
  PhoneProcess& phone = PhoneProcess::get();
  phone.serve(over, chunked);

  velquora::bench::TempAppData app_data;
  tk::App app;
  velquora::RemoteMirrorViewer viewer(app);
  char tmpl[] = "/tmp/velquora-bench-manifest-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  viewer.download_dir = dir / "VelquoraDownload";
  viewer.trusted_tls_fingerprints.insert(phone.fingerprint());
  viewer.device_ip_var.set(phone.address());
  viewer.session_pin_var.set(kPin);
  // The stream runs; the checks below are the bench's own, not the monitor's.
  viewer.start();
  viewer.stop_file_monitor();
  app.run_until([] { return false; }, 1000);
  viewer.set_control_token(kToken);
  {
    std::lock_guard lock(viewer.file_transfer_cancel_mutex);
    viewer.last_completed_transfer_id = kTransferId;
  }

  // One check on a thread of its own while the main thread runs the toolkit.
  const auto one_check = [&] {
    Clock::duration took{};
    std::atomic<bool> done{false};
    std::thread checker([&] {
      const auto start = Clock::now();
      viewer.check_manifest_and_download(nullptr);
      took = Clock::now() - start;
      done = true;
    });
    app.run_until([&] { return done.load(); }, 120000);
    checker.join();
    return std::chrono::duration<double, std::milli>(took).count();
  };

  (void)one_check();  // the session and its connection set up
  const double rss_before = rss_mib();
  std::vector<double> times;
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    const double ms = one_check();
    peak = std::max(peak, peak_rss_mib());
    times.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  app.run_until([] { return false; }, 300);
  const double rss_after = rss_mib();

  // Not completed: the check takes the transfer, whose progress names the
  // file count read from the manifest.
  {
    std::lock_guard lock(viewer.file_transfer_cancel_mutex);
    viewer.last_completed_transfer_id.reset();
  }
  const std::string progress = "Downloading 1/" + std::to_string(kEntries) + ": ";
  bool read = false;
  viewer.status_var.trace_write([&] { read = read || viewer.status_var.get().rfind(progress, 0) == 0; });
  std::thread taker([&] { viewer.check_manifest_and_download(nullptr); });
  app.run_until([&] { return read; }, over ? 3000 : 60000);
  viewer.stop();
  app.run_until([&] { return !viewer.file_transfer_busy; }, 60000);
  taker.join();
  if (read == over) state.SkipWithError(over ? "an over-limit manifest was read" : "the manifest was not read");

  state.counters["body_MiB"] = phone.body_mib(over);
  state.counters["entries"] = static_cast<double>(kEntries);
  state.counters["check_ms"] = percentile(times, 0.5);
  state.counters["peak_MiB"] = peak;
  state.counters["peak_growth_MiB"] = peak - rss_before;
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["rss_after_MiB"] = rss_after;
  state.counters["rss_after_growth_MiB"] = rss_after - rss_before;
  state.counters["read"] = read ? 1 : 0;

  viewer.force_close_stream_connection();
  viewer.workers.wait_idle(std::chrono::seconds(10));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ManifestCheck)
    ->ArgNames({"over", "chunked"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
