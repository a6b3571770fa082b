// Lanczos resampling of 8-bit RGB pictures that stays free of aliasing when
// it shrinks: the kernel widens with the reduction factor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velquora::stream {

class BandPool;
struct RgbImage;

// Separable Lanczos-3 for interleaved 3-channel 8-bit pixels. Coefficients
// are 14-bit fixed point and cached per size, so a stream of equally sized
// frames builds them once. Borders repeat the edge pixel. Channels are
// filtered independently, so the result does not depend on their order.
//
// A resampler with more than one thread splits the output rows into bands
// that it and its helper threads (started on first need, kept until the
// resampler goes) filter side by side. Every output row is computed the same
// way wherever it runs, so the pixels do not depend on the thread count.
//
// Not thread-safe: one resampler per thread.
class LanczosResampler {
 public:
  static constexpr int kLobes = 3;
  static constexpr int kWeightBits = 14;
  // Output rows per band at least: fewer are not worth a hand-over.
  static constexpr int kMinBandRows = 16;
  static constexpr int kBandsPerThread = 4;

  // Every path does the same integer arithmetic and gives the same pixels.
  enum class Path {
    fastest,   // the widest SIMD the CPU has (AVX2, else SSE2)
    sse2,      // SSE2 where the build targets it, else portable
    portable,  // plain C++
  };

  // threads: how many threads share one resize, the calling one included
  // (at least 1).
  explicit LanczosResampler(Path path = Path::fastest, int threads = default_threads());
  ~LanczosResampler();
  LanczosResampler(LanczosResampler&&) noexcept;
  LanczosResampler& operator=(LanczosResampler&&) noexcept;

  // The cores a frame may use: all of them up to 4; more buy little next
  // to the decoding that precedes a resize, and leave no core for the rest.
  static int default_threads() noexcept;

  // src: src_h rows of src_w pixels, src_stride bytes apart; dst likewise.
  // All sizes must be at least 1.
  void resize(const std::uint8_t* src, int src_w, int src_h, std::size_t src_stride,
              std::uint8_t* dst, int dst_w, int dst_h, std::size_t dst_stride);

  // dst is (re)sized to dst_w x dst_h; it must not be src.
  void resize(const RgbImage& src, RgbImage& dst, int dst_w, int dst_h);

  // One direction's coefficients: output i reads taps source samples from
  // first[i] on, with weights summing to 1 << kWeightBits. taps is even
  // (padded with zero weights) so the SIMD loops can take pairs.
  struct Table {
    int in = 0;
    int out = 0;
    int taps = 0;
    std::vector<std::int32_t> first;
    std::vector<std::int16_t> weights;  // out * taps
    // weights as (w[2k] & 0xFFFF) | w[2k+1] << 16, ready for multiply-add
    std::vector<std::int32_t> pairs;    // out * taps / 2
    // pairs of outputs 2q and 2q+1 side by side, each repeated 4 times:
    // one 256-bit load feeds both halves of a multiply-add
    std::vector<std::int32_t> pairs_x2;  // out / 2 * taps / 2 * 8
  };
  static Table build_table(int in, int out);

  // How often the coefficient tables were rebuilt (stays put while sizes repeat).
  int table_builds() const noexcept { return table_builds_; }

  int threads() const noexcept { return threads_; }
  // Helper threads started so far (stays put while the resampler lives).
  int helpers_started() const noexcept { return helpers_started_; }

  // "avx2", "sse2" or "portable": the code that runs.
  const char* kernel_name() const noexcept;

 private:
  enum class Kernel { portable, sse2, avx2 };

  // What one band's rows need of their own.
  struct Scratch {
    std::vector<std::int16_t> line;  // one vertically filtered row, 6 fractional bits
    std::vector<const std::uint8_t*> rows;
  };

  void resize_rows(Scratch& scratch, const std::uint8_t* src, std::size_t src_stride, int src_h,
                   int row_len, std::uint8_t* dst, std::size_t dst_stride, int y_begin,
                   int y_end) const noexcept;
  void vertical_row(Scratch& scratch, const std::uint8_t* src, std::size_t src_stride, int src_h,
                    int row_len, int y) const noexcept;
  void horizontal_row(const Scratch& scratch, std::uint8_t* out) const noexcept;

  Kernel kernel_;
  int threads_;
  Table h_;
  Table v_;
  int table_builds_ = 0;
  int helpers_started_ = 0;
  std::vector<Scratch> scratch_;  // one per thread
  std::unique_ptr<BandPool> pool_;
};

}  // namespace velquora::stream
