// Small helpers the benchmarks share: sample statistics, a throw-away
// APPDATA for the viewer, and what /proc says about this process and the
// machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velquora::bench {

// The p-quantile (0..1) of the samples, nearest rank; 0 for none.
double percentile(std::vector<double> samples, double p);

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b);

// A temporary APPDATA, so the viewer's trust file lands nowhere that matters.
class TempAppData {
 public:
  TempAppData();
  ~TempAppData();
  TempAppData(const TempAppData&) = delete;
  TempAppData& operator=(const TempAppData&) = delete;

 private:
  std::string path_;
};

// Resident memory now, and the process's peak so far, in MiB.
double rss_mib();
double peak_rss_mib();

// The machine's one-minute load average.
double load_average();

// A helper process (the simulated phone, say) forked while this process has
// one thread, so that its work and memory are not this process's. It is
// told by line over a pipe and answers each line with one line. The child
// dies with this process.
class ChildProcess {
 public:
  // Forks; the child runs child_main with its ends of the pipes and exits
  // with its result. Exits this program when it cannot.
  explicit ChildProcess(const std::function<int(FILE* in, FILE* out)>& child_main);
  // Closes the pipe, which ends the child, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends a line and returns the child's answer, without its line end.
  // Exits this program when the child is gone.
  std::string ask(const std::string& line);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
};

}  // namespace velquora::bench
