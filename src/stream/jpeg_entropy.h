// The Huffman half of decoding a baseline JPEG scan, split over threads.
//
// Phones send no restart markers, so a scan's entropy-coded data is one
// stream of variable-length codes. Huffman codes resynchronise by
// themselves, though: a decoder started at an arbitrary bit soon falls into
// step with the real code boundaries. So each thread decodes one stretch of
// the data from a guessed state, noting where each of its MCUs starts; the
// thread of the stretch before runs on past its end until one of its MCUs
// starts at a bit where one of the next stretch's did. From there the two
// decode alike: only the DC predictions and the MCU count differ, by a
// constant the resolve step works out. A stretch that never falls into
// step is decoded again by the thread before it, so the result never rests
// on a guess.
//
// The coefficients are those that libjpeg reads from the same data. Any
// data that libjpeg would only take with a warning (an unknown code, data
// that end early, a marker in the scan) makes the whole scan fail here, so
// that the caller can hand the frame to libjpeg itself.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velquora::stream {

// One Huffman table, ready for decoding.
struct HuffmanTable {
  static constexpr int kLookBits = 10;
  // Codes of up to kLookBits bits: length << 8 | symbol; 0 for longer codes.
  std::array<std::uint16_t, 1 << kLookBits> look{};
  // AC tables: a code and the value bits after it, when both fit in
  // kLookBits: value << 16 | run << 8 | bits used; 0 otherwise.
  std::array<std::int32_t, 1 << kLookBits> fast_ac{};
  std::array<std::int32_t, 18> maxcode{};
  std::array<std::int32_t, 17> valoffset{};
  std::array<std::uint8_t, 256> values{};

  // bits[1..16]: how many codes of each length; values: the symbols in code
  // order. False for a table that libjpeg refuses too.
  bool build(std::span<const std::uint8_t, 17> bits, std::span<const std::uint8_t, 256> symbols, bool dc);
};

// Entropy-coded bytes with the stuffed zero bytes taken out, up to the
// marker that ends them, followed by zero padding.
struct EntropyData {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;  // bytes of data, before the padding
  int marker = -1;       // the marker that ended them (FF for fill bytes); -1 when the bytes ran out
  // Unstuffs `in`, the bytes after a scan's header.
  void take(std::span<const std::uint8_t> in);
};

// What one MCU of an interleaved scan holds.
struct ScanLayout {
  static constexpr int kMaxBlocks = 10;
  int blocks_per_mcu = 0;
  std::array<int, kMaxBlocks> slot{};  // which of the scan's components (0..2) a block is of
  std::array<const HuffmanTable*, kMaxBlocks> dc{}, ac{};
  int total_mcus = 0;
};

// One scan decoded in parts. prepare(), then decode_part() for parts
// 1..parts()-1 on any threads (each at most once; a part already taken by
// resolve() is skipped), while one thread calls resolve(), which decodes
// part 0 itself and then joins the parts up.
class SplitScan {
 public:
  SplitScan();
  ~SplitScan();
  SplitScan(const SplitScan&) = delete;
  SplitScan& operator=(const SplitScan&) = delete;

  // Stretches of at least min_part_bytes each, at most max_parts of them.
  void prepare(const ScanLayout& layout, const EntropyData& data, int max_parts, std::size_t min_part_bytes);
  int parts() const noexcept { return count_; }

  // Decodes part `part` (1 .. parts()-1); stops early once `given_up` is
  // set. Never throws.
  void decode_part(int part, const std::atomic<bool>& given_up) noexcept;

  // Told as MCUs come out final, with how many (top down) are.
  struct Progress {
    void (*mcus_done)(void* context, int mcus) noexcept;
    void* context;
  };
  // Decodes part 0, waits for the other parts and joins them up (decoding
  // again whatever no part covered). True when every MCU of the scan
  // decoded as libjpeg would decode it.
  bool resolve(const Progress& progress, const std::atomic<bool>& given_up) noexcept;

  // An MCU's blocks, in scan order, each kept as a word with the number of
  // stored coefficients (high half) and the DC term (low half), then a
  // word per stored coefficient: its natural (row-major) position, high,
  // and value, low. Where dc_offset is not null, dc_offset[c] must be added
  // (mod 2^16) to the DC term of each block of scan component c. Valid for
  // MCUs that Progress reported.
  struct Mcu {
    const std::uint32_t* blocks;
    const std::uint32_t* dc_offset;
  };
  Mcu mcu(int index) const noexcept;
  // One block from `at` into 64 coefficients, DC term offset; returns where
  // the next block starts.
  static const std::uint32_t* expand(const std::uint32_t* at, std::int16_t* block, std::uint32_t dc_offset) noexcept;
  static const std::uint32_t* skip(const std::uint32_t* at) noexcept;

  struct Part;

 private:
  struct Range {
    Part* part = nullptr;
    int first = 0;        // first MCU of the scan it covers
    int local_first = 0;  // that MCU's number in the part
    std::array<std::uint32_t, 3> dc_offset{};
  };
  // Decodes one MCU of `p` at its cursor; false when it cannot.
  bool step(Part& p) noexcept;
  void run(Part& p, Part* next, const std::atomic<bool>& given_up, const Progress* progress) noexcept;
  std::uint32_t* storage(Part& p) noexcept;

  ScanLayout layout_{};
  const EntropyData* data_ = nullptr;
  std::uint64_t data_bits_ = 0;
  std::vector<std::unique_ptr<Part>> parts_;
  int count_ = 0;  // this scan's parts: the first of parts_
  std::unique_ptr<std::uint32_t[]> pool_;
  std::size_t pool_size_ = 0;
  std::atomic<int> next_chunk_{0};
  int chunks_ = 0;
  std::vector<Range> ranges_;
  std::atomic<int> range_count_{0};
};

}  // namespace velquora::stream
