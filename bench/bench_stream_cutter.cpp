// Cutting the screen stream: a multipart body of real frames read in the
// reader's 4096-byte chunks, against a bare memchr hunt for every FF byte,
// the floor of a search that stops at each one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "stream/jpeg_cutter.h"
#include "test_frames.h"

namespace {

using velquora::test_frames::Bytes;

constexpr std::size_t kChunk = 4096;
constexpr int kFrames = 12;

const Bytes& body() {
  static const Bytes b = velquora::test_frames::multipart_body(
      velquora::test_frames::make_jpeg_frames(velquora::test_frames::kPhoneFullHd, kFrames));
  return b;
}

void BM_CutterChunked(benchmark::State& state) {
  const Bytes& data = body();
  velquora::stream::JpegCutter cutter;
  std::size_t frames = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, data.size() - at);
      cutter.feed(std::span(data).subspan(at, n), [&](std::span<const std::uint8_t> f) {
        benchmark::DoNotOptimize(f.data());
        ++frames;
      });
    }
  }
  if (frames != static_cast<std::size_t>(kFrames) * state.iterations()) state.SkipWithError("cutter lost frames");
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CutterChunked);

// Every FF byte found with memchr, chunk by chunk, and nothing else done.
void BM_MemchrScanChunked(benchmark::State& state) {
  const Bytes& data = body();
  std::size_t hits = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < data.size(); at += kChunk) {
      const std::uint8_t* p = data.data() + at;
      const std::uint8_t* end = p + std::min(kChunk, data.size() - at);
      while (p < end) {
        const void* hit = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
        if (hit == nullptr) break;
        ++hits;
        p = static_cast<const std::uint8_t*>(hit) + 1;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}
BENCHMARK(BM_MemchrScanChunked);

}  // namespace
