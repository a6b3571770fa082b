// One 512 MiB download over TLS on loopback from the simulated phone: the
// viewer's file transfer (monitor, pinned session, part file, flush, move)
// against the curl program fetching the same file from the same phone in
// the same run.
//
// BM_Download512MiB, one iteration, counters:
//   viewer_MiBps    body bytes over the time the phone took to hand them to
//                   the socket (first request byte to last body byte)
//   viewer_total_s  download request until the completion request arrives
//                   (adds the flush to disk, the move and the completion)
//   curl_MiBps      the same phone-side measure for curl -k -o file
//   ratio           viewer_MiBps / curl_MiBps
//   rss_idle_MiB    resident memory with the stream running and no transfer
//   rss_peak_MiB    the highest resident memory sampled during the download
//                   (every 5 ms), rss_growth_MiB the difference
//   queue_max       most callables waiting in the main thread's post queue
//                   during the download (one progress message per chunk)
//   progress_shown  progress texts the status label showed
//
// Needs $DISPLAY (tools/with-display.sh) and curl on PATH.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "file_endpoints.h"
#include "shell/remote_mirror_viewer.h"
#include "sim_phone.h"
#include "stream_endpoint.h"
#include "test_frames.h"
#include "token_book.h"
#include "toolkit/post_queue.h"
#include "toolkit/tk.h"
#include "transfer/transfer_rules.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sim = velquora::sim;
using Clock = std::chrono::steady_clock;
using velquora::bench::rss_mib;

constexpr std::uint64_t kSize = 512ull << 20;
const std::string kToken = "bench/control+token=";
const std::string kPin = "123456";

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Runs curl without a shell; returns its exit status.
int run_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> args = {"curl", "-k", "-s", "-S", "--http1.1", "-o", out.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Download512MiB(benchmark::State& state) {
  for (auto _ : state) {
    tk::App app;
    velquora::RemoteMirrorViewer viewer(app);
    sim::SimPhone phone;
    auto book = std::make_shared<sim::TokenBook>();
    book->issue(kToken);

    char tmpl[] = "/tmp/velquora-bench-download-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    viewer.download_dir = dir / "VelquoraDownload";
    viewer.file_poll_interval_sec = 0.2;

    sim::FileTransferScript idle;
    auto files = sim::install_file_endpoints(phone, book, idle);
    static const sim::Frames frames = sim::share_frames(velquora::test_frames::make_jpeg_frames({120, 200}, 4));
    sim::install_stream_endpoint(phone, {.pin = kPin, .frames = frames, .fps = 2});
    viewer.trusted_tls_fingerprints.insert(phone.certificate().fingerprint);
    viewer.set_control_token(kToken);
    viewer.device_ip_var.set(phone.address());
    viewer.session_pin_var.set(kPin);
    viewer.start();
    app.run_until([] { return false; }, 1500);
    const double rss_idle = rss_mib();

    // Sample memory and the post queue while the download runs.
    std::atomic<bool> sampling{true};
    double rss_peak = rss_idle;
    std::size_t queue_max = 0;
    std::thread sampler([&] {
      const auto queue = app.shared_queue();
      while (sampling) {
        rss_peak = std::max(rss_peak, rss_mib());
        queue_max = std::max(queue_max, queue->pending());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    int progress_shown = 0;
    viewer.status_var.trace_write([&] {
      if (viewer.status_var.get().rfind("Downloading ", 0) == 0) ++progress_shown;
    });

    sim::FileTransferScript script;
    script.transfer_id = 512;
    script.files.push_back({.id = "big", .name = "big.bin", .pattern_bytes = kSize});
    script.max_offers = 1;
    files->set_script(script);
    const std::string done = "Downloaded 1 file(s) to " + viewer.download_dir.string();
    app.run_until([&] { return viewer.status_var.get() == done; }, 300000);
    sampling = false;
    sampler.join();

    const auto viewer_attempts = files->attempts("big");
    const auto completions = files->completions();
    bool ok = viewer.status_var.get() == done && viewer_attempts.size() == 1 && completions.size() == 1 &&
              fs::file_size(viewer.download_dir / "big.bin") == kSize;
    double viewer_mibps = 0, viewer_total = 0;
    if (ok) {
      const auto& a = viewer_attempts[0];
      viewer_mibps = static_cast<double>(kSize) / (1 << 20) / seconds(a.finished_at - a.at);
      viewer_total = seconds(completions[0].at - a.at);
    }
    fs::remove(viewer.download_dir / "big.bin");

    // curl: the same file from the same phone (the transfer is still valid
    // after completion on this phone), without pinning: --insecure.
    script.offer_after_completion = false;
    const std::string url = velquora::transfer::download_url(phone.base_url(sim::control_port), kToken, "512",
                                                             script.transfer_token, "big");
    files->set_script(script);
    const int curl_status = run_curl(url, dir / "curl.bin");
    const auto curl_attempts = files->attempts("big");
    double curl_mibps = 0;
    if (curl_status == 0 && curl_attempts.size() == 2 && fs::file_size(dir / "curl.bin") == kSize) {
      const auto& a = curl_attempts[1];
      curl_mibps = static_cast<double>(kSize) / (1 << 20) / seconds(a.finished_at - a.at);
    } else {
      ok = false;
    }

    viewer.stop();
    viewer.stop_file_monitor();
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ok) state.SkipWithError("a download failed");

    state.counters["viewer_MiBps"] = viewer_mibps;
    state.counters["viewer_total_s"] = viewer_total;
    state.counters["curl_MiBps"] = curl_mibps;
    state.counters["ratio"] = curl_mibps > 0 ? viewer_mibps / curl_mibps : 0;
    state.counters["rss_idle_MiB"] = rss_idle;
    state.counters["rss_peak_MiB"] = rss_peak;
    state.counters["rss_growth_MiB"] = rss_peak - rss_idle;
    state.counters["queue_max"] = static_cast<double>(queue_max);
    state.counters["progress_shown"] = progress_shown;
    viewer.force_close_stream_connection();
    viewer.workers.wait_idle(std::chrono::seconds(10));
  }
}
BENCHMARK(BM_Download512MiB)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
