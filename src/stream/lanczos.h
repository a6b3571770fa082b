// Lanczos resampling of 8-bit RGB pictures that stays free of aliasing when
// it shrinks: the kernel widens with the reduction factor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cv {
class Mat;
}

namespace velquora::stream {

// Separable Lanczos-3 for interleaved 3-channel 8-bit pixels. Coefficients
// are 14-bit fixed point and cached per size, so a stream of equally sized
// frames builds them once. Borders repeat the edge pixel. Channels are
// filtered independently, so the result does not depend on their order.
//
// Not thread-safe: one resampler per thread.
class LanczosResampler {
 public:
  static constexpr int kLobes = 3;
  static constexpr int kWeightBits = 14;

  // Every path does the same integer arithmetic and gives the same pixels.
  enum class Path {
    fastest,   // the widest SIMD the CPU has (AVX2, else SSE2)
    sse2,      // SSE2 where the build targets it, else portable
    portable,  // plain C++
  };

  explicit LanczosResampler(Path path = Path::fastest);

  // src: src_h rows of src_w pixels, src_stride bytes apart; dst likewise.
  // swap_red_blue exchanges the first and third channel on output (BGR in,
  // RGB out). All sizes must be at least 1.
  void resize(const std::uint8_t* src, int src_w, int src_h, std::size_t src_stride,
              std::uint8_t* dst, int dst_w, int dst_h, std::size_t dst_stride,
              bool swap_red_blue = false);

  // src must be CV_8UC3; dst is (re)allocated as dst_w x dst_h CV_8UC3.
  void resize(const cv::Mat& src, cv::Mat& dst, int dst_w, int dst_h, bool swap_red_blue = false);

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

  // "avx2", "sse2" or "portable": the code that runs.
  const char* kernel_name() const noexcept;

 private:
  enum class Kernel { portable, sse2, avx2 };

  void vertical_row(const std::uint8_t* src, std::size_t src_stride, int src_h, int row_len,
                    int y) noexcept;
  void horizontal_row(std::uint8_t* out, bool swap_red_blue) const noexcept;

  Kernel kernel_;
  Table h_;
  Table v_;
  int table_builds_ = 0;
  std::vector<std::int16_t> line_;  // one vertically filtered row, 6 fractional bits
  std::vector<const std::uint8_t*> rows_;
};

}  // namespace velquora::stream
