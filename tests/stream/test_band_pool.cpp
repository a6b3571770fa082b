#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/band_pool.h"

namespace velquora::stream {
namespace {

// Which thread ran each band of one job.
std::vector<std::thread::id> run_job(BandPool& pool, int bands) {
  std::vector<std::thread::id> ran(static_cast<std::size_t>(bands));
  std::vector<std::atomic<int>> times(static_cast<std::size_t>(bands));
  pool.run(bands, [&](int b) {
    ran[static_cast<std::size_t>(b)] = std::this_thread::get_id();
    ++times[static_cast<std::size_t>(b)];
  });
  for (int b = 0; b < bands; ++b) EXPECT_EQ(times[static_cast<std::size_t>(b)].load(), 1) << "band " << b;
  return ran;
}

TEST(BandPool, EachBandRunsOnceOnTheSameThreadsJobAfterJob) {
  BandPool pool(3);
  ASSERT_EQ(pool.helpers(), 3);
  const auto first = run_job(pool, 4);
  EXPECT_EQ(first[0], std::this_thread::get_id()) << "band 0 runs on the caller";
  EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 4u) << "one thread per band";
  for (int job = 0; job < 200; ++job) {
    ASSERT_EQ(run_job(pool, 4), first) << "job " << job << " ran on other threads";
  }
}

TEST(BandPool, FewerBandsThanHelpersAndBandsBeyondThem) {
  BandPool pool(3);
  for (int job = 0; job < 50; ++job) {
    // Alternating sizes: a helper left out of one job must not run the next
    // one's band twice or miss it.
    const int bands = 1 + job % 4;
    const auto ran = run_job(pool, bands);
    EXPECT_EQ(ran[0], std::this_thread::get_id());
  }
  // More bands than threads: each still runs once, spread over the four.
  const auto ran = run_job(pool, 9);
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 4u);
  for (int b = 4; b < 9; ++b) EXPECT_EQ(ran[static_cast<std::size_t>(b)], ran[static_cast<std::size_t>(b - 4)]);
}

TEST(BandPool, WithoutHelpersTheCallerDoesEveryBand) {
  BandPool pool(0);
  EXPECT_EQ(pool.helpers(), 0);
  std::vector<int> bands;
  pool.run(3, [&](int b) { bands.push_back(b); });
  EXPECT_EQ(bands, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace velquora::stream
