// Lanczos resampling of 8-bit RGB pictures that stays free of aliasing when
// it shrinks: the kernel widens with the reduction factor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velquora::imaging {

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
  // A streamed resize wakes its helpers about this often a frame.
  static constexpr int kBatchesPerFrame = 4;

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
  LanczosResampler(const LanczosResampler&) = delete;
  LanczosResampler& operator=(const LanczosResampler&) = delete;

  // The CPUs a frame may use: all that this process may run on (its
  // affinity, not the machine's count), up to 4; more buy little next to the
  // decoding that precedes a resize, and leave no CPU for the rest.
  static int default_threads() noexcept;

  // src: src_h rows of src_w pixels, src_stride bytes apart; dst likewise.
  // All sizes must be at least 1.
  void resize(const std::uint8_t* src, int src_w, int src_h, std::size_t src_stride, std::uint8_t* dst, int dst_w,
              int dst_h, std::size_t dst_stride);

  // dst is (re)sized to dst_w x dst_h; it must not be src.
  void resize(const RgbImage& src, RgbImage& dst, int dst_w, int dst_h);

  // A resize whose source rows arrive top to bottom while it runs, as a
  // decoder writes them: once every source row of a batch of bands (a
  // quarter of the frame or so) is in, the helper threads are woken to
  // filter them, so most of the work is done by the time the last row
  // arrives. Between batches they sleep. With one thread, the whole resize
  // runs in end_streamed(). Same arguments and same pixels as
  // resize(). Until end_streamed(), the source rows announced stay as they
  // are and the caller touches neither dst nor the rest of the source.
  void begin_streamed(const std::uint8_t* src, int src_w, int src_h, std::size_t src_stride, std::uint8_t* dst,
                      int dst_w, int dst_h, std::size_t dst_stride);
  // Source rows [0, rows) are final.
  void source_rows_ready(int rows) noexcept;
  // Output rows [0, result) are done and stay as they are: rows that may be
  // shown before the rest is. Grows as helpers finish their bands; the
  // height once end_streamed(true) has returned.
  int streamed_rows_done() noexcept;
  // complete: every source row is final, and this returns when dst is
  // whole. Otherwise the source will not be finished: this returns as soon
  // as no thread reads it any more, with dst unspecified. Does nothing
  // without a streamed resize under way.
  void end_streamed(bool complete) noexcept;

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
    std::vector<std::int32_t> pairs;  // out * taps / 2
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
  // How often its helpers were woken for bands (all of them at once), in
  // all.
  long long helper_wakeups() const noexcept;

  // "avx2", "sse2" or "portable": the code that runs.
  const char* kernel_name() const noexcept;

 private:
  enum class Kernel { portable, sse2, avx2 };

  // What one band's rows need of their own.
  struct Scratch {
    std::vector<std::int16_t> line;  // one vertically filtered row, 6 fractional bits
    std::vector<const std::uint8_t*> rows;
  };

  void resize_rows(Scratch& scratch, const std::uint8_t* src, std::size_t src_stride, int src_h, int row_len,
                   std::uint8_t* dst, std::size_t dst_stride, int y_begin, int y_end) const noexcept;
  void vertical_row(Scratch& scratch, const std::uint8_t* src, std::size_t src_stride, int src_h, int row_len,
                    int y) const noexcept;
  void horizontal_row(const Scratch& scratch, std::uint8_t* out) const noexcept;
  // Tables, scratch space and helpers for a resize of these sizes; the
  // number of threads that may share it.
  std::size_t prepare(int src_w, int src_h, int dst_w, int dst_h);

  // The streamed resize under way.
  struct Streamed {
    const std::uint8_t* src = nullptr;
    std::size_t src_stride = 0;
    int src_h = 0;
    int row_len = 0;
    std::uint8_t* dst = nullptr;
    std::size_t dst_stride = 0;
    int dst_h = 0;
    int bands = 0;
    bool active = false;
    bool on_pool = false;
    // Per band, the source rows it reads (non-decreasing).
    std::vector<int> needs;
    int batch = 1;        // bands handed out at once, at least
    int ready_bands = 0;  // bands whose source rows are all in
    int released = 0;     // bands handed to the helpers
    // Bands [0, done_prefix) are known to be done.
    int done_prefix = 0;
    bool complete = false;
  };
  void streamed_band(int band, int worker) noexcept;
  struct StreamedJob {
    LanczosResampler* self;
    void operator()(int band, int worker) const noexcept { self->streamed_band(band, worker); }
  };

  Kernel kernel_;
  int threads_;
  Table h_;
  Table v_;
  int table_builds_ = 0;
  int helpers_started_ = 0;
  std::vector<Scratch> scratch_;  // one per thread
  std::unique_ptr<BandPool> pool_;
  Streamed streamed_;
  StreamedJob streamed_job_{this};
  std::unique_ptr<std::atomic<bool>[]> band_done_;
  int band_done_size_ = 0;
};

}  // namespace velquora::imaging
