#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "imaging/band_pool.h"

namespace velquora::imaging {
namespace {

using namespace std::chrono_literals;

struct Job {
  std::vector<int> times;  // per band
  std::map<int, std::set<std::thread::id>> threads_of_worker;
};

Job run_job(BandPool& pool, int bands) {
  Job j;
  std::vector<std::atomic<int>> times(static_cast<std::size_t>(bands));
  std::mutex m;
  pool.run(bands, [&](int band, int worker) {
    ++times[static_cast<std::size_t>(band)];
    std::lock_guard lock(m);
    j.threads_of_worker[worker].insert(std::this_thread::get_id());
  });
  for (auto& t : times) j.times.push_back(t.load());
  return j;
}

TEST(BandPool, EveryBandRunsOnceOnThePoolsOwnThreads) {
  BandPool pool(3);
  ASSERT_EQ(pool.helpers(), 3);
  std::map<int, std::thread::id> thread_of_worker;
  for (int job = 0; job < 300; ++job) {
    // Sizes from one band to many more than threads, in turn: a helper left
    // out of one job must neither miss nor repeat a band of the next.
    const int bands = 1 + job % 23;
    const Job j = run_job(pool, bands);
    ASSERT_EQ(j.times, std::vector<int>(static_cast<std::size_t>(bands), 1)) << "job " << job;
    for (const auto& [worker, threads] : j.threads_of_worker) {
      ASSERT_GE(worker, 0);
      ASSERT_LE(worker, 3);
      ASSERT_EQ(threads.size(), 1u) << "worker " << worker << " is one thread";
      // The same threads job after job: none is made per job.
      const auto [it, fresh] = thread_of_worker.emplace(worker, *threads.begin());
      ASSERT_EQ(it->second, *threads.begin()) << "worker " << worker << " changed threads";
      if (worker == 0) {
        ASSERT_EQ(*threads.begin(), std::this_thread::get_id()) << "worker 0 is the caller";
      }
    }
  }
}

// A helper held up inside its band must not hold up the bands nobody has
// taken yet: the others take them. The caller's first band waits until a
// helper is held, so that one surely is.
TEST(BandPool, AHeldUpHelperLeavesItsShareToTheOthers) {
  BandPool pool(3);
  constexpr int kBands = 40;
  std::atomic<int> done{0};
  std::atomic<bool> held{false};
  std::atomic<bool> caller_waited{false};
  bool others_finished = false;
  const auto wait_until = [](const auto& condition) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return condition();
  };
  pool.run(kBands, [&](int, int worker) {
    if (worker == 0 && !caller_waited.exchange(true)) {
      wait_until([&] { return held.load(); });
    } else if (worker != 0 && !held.exchange(true)) {
      others_finished = wait_until([&] { return done.load() == kBands - 1; });
    }
    ++done;
  });
  EXPECT_EQ(done.load(), kBands);
  ASSERT_TRUE(held) << "no helper took a band within 5 s";
  EXPECT_TRUE(others_finished) << "bands waited for the held-up helper";
}

// Bands not released yet are taken by nobody; finish() runs them on the
// caller, or skips them when told to, and waits for those under way.
TEST(BandPool, BandsWaitForTheirReleaseAndGivenUpOnesNeverRun) {
  BandPool pool(3);
  constexpr int kBands = 12;
  for (const bool run_rest : {true, false}) {
    SCOPED_TRACE(run_rest ? "finished" : "given up");
    std::vector<std::atomic<int>> times(kBands);
    std::vector<int> worker_of(kBands, -1);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    auto job = [&](int band, int worker) {
      ++times[static_cast<std::size_t>(band)];
      std::lock_guard lock(m);
      worker_of[static_cast<std::size_t>(band)] = worker;
      ++done;
      cv.notify_all();
    };
    pool.start(kBands, 4, job);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 4; })) << "the helpers took the released bands";
    }
    pool.release(6);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 6; }));
    }
    for (int band = 0; band < 6; ++band) EXPECT_GE(worker_of[static_cast<std::size_t>(band)], 1) << band;
    for (int band = 6; band < kBands; ++band) EXPECT_EQ(times[static_cast<std::size_t>(band)].load(), 0) << band;
    pool.finish(run_rest);
    for (int band = 0; band < kBands; ++band)
      EXPECT_EQ(times[static_cast<std::size_t>(band)].load(), band < 6 || run_rest ? 1 : 0) << band;
  }
  // The pool is ready for the next job.
  const Job j = run_job(pool, 5);
  EXPECT_EQ(j.times, std::vector<int>(5, 1));
}

TEST(BandPool, WithoutHelpersTheCallerDoesEveryBand) {
  BandPool pool(0);
  EXPECT_EQ(pool.helpers(), 0);
  std::vector<int> bands;
  pool.run(3, [&](int band, int worker) {
    EXPECT_EQ(worker, 0);
    bands.push_back(band);
  });
  EXPECT_EQ(bands, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace velquora::imaging
