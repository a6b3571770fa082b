/*
 * Supports the benchmarks with timing, nearest-rank percentiles, a throw-away APPDATA directory,
 * /proc readings and a forked helper process. ChildProcess forks once and keeps the write end of
 * one pipe and the read end of the other. ask sends one line and blocks for one reply line. The
 * destructor closes the request pipe before waiting, so the child's reads reach end of input and
 * it can be reaped.
 */
#include "bench_support.h"

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velquora::bench {

namespace {

// Parses the number after the first line that starts with key, so "VmRSS:   2048 kB" gives 2048
// because atof stops at the unit; 0 when no line matches.
double status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  }
  return 0;
}

}  // namespace

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank: 5 samples at p = 0.9 give 0.9 × 4 + 0.5 = 4.1, which is index 4; the min below
  // keeps a p above 1 in range.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(i, samples.size() - 1)];
}

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TempAppData::TempAppData() {
  std::string t = (std::filesystem::temp_directory_path() / "velquora-bench-XXXXXX").string();
  if (mkdtemp(t.data())) path_ = t;
  setenv("APPDATA", path_.c_str(), 1);
}

TempAppData::~TempAppData() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

double rss_mib() {
  return status_kib("VmRSS:") / 1024.0;
}

double peak_rss_mib() {
  return status_kib("VmHWM:") / 1024.0;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one_minute = 0;
  in >> one_minute;
  return one_minute;
}

ChildProcess::ChildProcess(const std::function<int(FILE* in, FILE* out)>& child_main) {
  const auto threads =
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
  // fork copies only the calling thread, so locks held by any other thread would stay held forever
  // in the child.
  if (threads != 1) {
    std::fprintf(stderr, "the helper process must be forked while the process has one thread (it has %td)\n", threads);
    std::exit(2);
  }
  int to_child[2], to_parent[2];
  if (pipe(to_child) != 0 || pipe(to_parent) != 0) {
    std::perror("pipe");
    std::exit(2);
  }
  // Without this, output still buffered in stdio would be written by both processes.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (pid_ == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // _Exit skips the exit handlers and the stdio flushes of state copied from the parent.
    std::_Exit(child_main(fdopen(to_child[0], "r"), fdopen(to_parent[1], "w")));
  }
  close(to_child[0]);
  close(to_parent[1]);
  out_ = fdopen(to_child[1], "w");
  in_ = fdopen(to_parent[0], "r");
}

ChildProcess::~ChildProcess() {
  std::fclose(out_);
  int status = 0;
  waitpid(pid_, &status, 0);
  std::fclose(in_);
}

std::string ChildProcess::ask(const std::string& line) {
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
  char buf[512];
  if (!std::fgets(buf, sizeof buf, in_)) {
    std::fprintf(stderr, "the helper process went away\n");
    std::exit(2);
  }
  std::string reply(buf);
  while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
  return reply;
}

}  // namespace velquora::bench
