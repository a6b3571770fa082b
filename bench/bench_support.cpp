#include "bench_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velquora::bench {

namespace {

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

}  // namespace velquora::bench
