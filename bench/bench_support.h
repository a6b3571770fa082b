// Small helpers the benchmarks share: sample statistics, a throw-away
// APPDATA for the viewer, and what /proc says about this process and the
// machine.
#pragma once

#include <chrono>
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

}  // namespace velquora::bench
