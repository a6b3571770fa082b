#include "stream/jpeg_entropy.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "stream/band_pool.h"

namespace velquora::stream {

namespace {

constexpr int kLookBits = HuffmanTable::kLookBits;
// Zero bytes after the data: one MCU begun before the data's end may read
// this far past it before its end is checked (10 blocks of at most 64
// codes of at most 31 bits).
constexpr std::size_t kPadding = 4096;
// A part's first MCUs, where it may still be out of step: its MCU starts
// are noted here, and an unknown code only means a wrong guess.
constexpr int kHeadMcus = 512;
// How far a part decodes past its end looking for the next part's step.
constexpr int kTailMcus = 512;
// Blocks are kept compactly (a word for the DC term and one for each other
// coefficient that is not zero: most are), in chunks handed to the parts
// as they need them. Storing every coefficient would be several times the
// memory traffic, which several threads decoding at once run into.
constexpr std::size_t kChunkWords = 16 * 1024;

// Zigzag position to natural (row-major) position, with libjpeg's extra
// entries for runs that reach past the last coefficient.
constexpr std::array<std::uint8_t, 80> kNaturalOrder = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// Reads the data most significant bit first, through a 64-bit buffer that
// each refill tops up to at least 56 bits without a branch: more than one
// code and its value bits (at most 31) need.
struct Bits {
  const std::uint8_t* next;
  std::uint64_t buffer = 0;  // the bits still to read, in its high end
  int count = 0;             // how many there are

  Bits(const std::uint8_t* data, std::uint64_t pos) noexcept : next(data + (pos >> 3)) {
    refill();
    take(static_cast<int>(pos & 7));
  }
  void refill() noexcept {
    std::uint64_t w;
    std::memcpy(&w, next, sizeof w);
    buffer |= __builtin_bswap64(w) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  std::uint32_t peek(int n) const noexcept { return static_cast<std::uint32_t>(buffer >> (64 - n)); }
  void take(int n) noexcept {
    buffer <<= n;
    count -= n;
  }
  std::uint64_t pos(const std::uint8_t* data) const noexcept {
    return static_cast<std::uint64_t>(next - data) * 8 - static_cast<std::uint64_t>(count);
  }
};

// A JPEG magnitude category's bits to the value they stand for.
inline std::int32_t extend(std::uint32_t bits, int size) noexcept {
  return bits < (1u << (size - 1)) ? static_cast<std::int32_t>(bits) - ((1 << size) - 1)
                                   : static_cast<std::int32_t>(bits);
}

// A code longer than the lookup covers; -1 when no code of the table
// matches (libjpeg warns and goes on; here the scan fails).
inline int decode_long(const HuffmanTable& t, std::uint64_t w, int& length) noexcept {
  for (int l = kLookBits + 1; l <= 16; ++l) {
    const auto code = static_cast<std::int32_t>(w >> (64 - l));
    if (code <= t.maxcode[static_cast<std::size_t>(l)]) {
      length = l;
      return t.values[static_cast<std::uint8_t>(code + t.valoffset[static_cast<std::size_t>(l)])];
    }
  }
  return -1;
}

inline int decode_symbol(const HuffmanTable& t, const Bits& b, int& length) noexcept {
  if (const std::uint16_t e = t.look[b.peek(kLookBits)]) {
    length = e >> 8;
    return e & 0xFF;
  }
  return decode_long(t, b.buffer, length);
}

// One block, written compactly at `out` (see SplitScan::Mcu) and `out`
// moved past it; false on an unknown code.
inline bool decode_block(Bits& b, const HuffmanTable& dc, const HuffmanTable& ac, std::uint32_t*& out,
                         std::uint32_t& pred) noexcept {
  b.refill();
  int length = 0;
  const int size = decode_symbol(dc, b, length);
  if (size < 0) return false;
  b.take(length);
  if (size) {
    pred += static_cast<std::uint32_t>(extend(b.peek(size), size));
    b.take(size);
  }
  std::uint32_t* const head = out;
  std::uint32_t* at = head + 1;
  const auto put = [&](int k, std::int32_t value) {
    *at++ = static_cast<std::uint32_t>(kNaturalOrder[static_cast<std::size_t>(k)]) << 16 |
            static_cast<std::uint16_t>(value);
  };
  for (int k = 1; k < 64;) {
    b.refill();
    if (const std::int32_t f = ac.fast_ac[b.peek(kLookBits)]) {
      k += (f >> 8) & 15;
      put(k, f >> 16);
      b.take(f & 0xFF);
      ++k;
      continue;
    }
    const int symbol = decode_symbol(ac, b, length);
    if (symbol < 0) return false;
    b.take(length);
    const int run = symbol >> 4, bits = symbol & 15;
    if (bits) {
      k += run;
      put(k, extend(b.peek(bits), bits));
      b.take(bits);
      ++k;
    } else {
      if (run != 15) break;
      k += 16;
    }
  }
  *head = static_cast<std::uint32_t>(at - head - 1) << 16 | static_cast<std::uint16_t>(pred);
  out = at;
  return true;
}

}  // namespace

bool HuffmanTable::build(std::span<const std::uint8_t, 17> bits, std::span<const std::uint8_t, 256> symbols, bool dc) {
  // The same checks as libjpeg's, so that a table it refuses is refused.
  std::array<int, 257> size{};
  std::array<std::uint32_t, 257> code_of{};
  int count = 0;
  for (int l = 1; l <= 16; ++l) {
    const int n = bits[static_cast<std::size_t>(l)];
    if (count + n > 256) return false;
    for (int i = 0; i < n; ++i) size[static_cast<std::size_t>(count++)] = l;
  }
  size[static_cast<std::size_t>(count)] = 0;
  std::uint32_t code = 0;
  int length = size[0];
  for (int p = 0; size[static_cast<std::size_t>(p)];) {
    while (size[static_cast<std::size_t>(p)] == length) code_of[static_cast<std::size_t>(p++)] = code++;
    if (code >= (1u << length)) return false;
    code <<= 1;
    ++length;
  }
  if (dc)
    for (int i = 0; i < count; ++i)
      if (symbols[static_cast<std::size_t>(i)] > 15) return false;

  std::copy(symbols.begin(), symbols.end(), values.begin());
  for (int l = 1, p = 0; l <= 16; ++l) {
    const int n = bits[static_cast<std::size_t>(l)];
    if (n) {
      valoffset[static_cast<std::size_t>(l)] = p - static_cast<std::int32_t>(code_of[static_cast<std::size_t>(p)]);
      p += n;
      maxcode[static_cast<std::size_t>(l)] = static_cast<std::int32_t>(code_of[static_cast<std::size_t>(p - 1)]);
    } else {
      valoffset[static_cast<std::size_t>(l)] = 0;
      maxcode[static_cast<std::size_t>(l)] = -1;
    }
  }
  maxcode[17] = 0xFFFFF;

  look.fill(0);
  fast_ac.fill(0);
  for (int l = 1, p = 0; l <= kLookBits; ++l) {
    for (int i = 0; i < bits[static_cast<std::size_t>(l)]; ++i, ++p) {
      const std::uint32_t first = code_of[static_cast<std::size_t>(p)] << (kLookBits - l);
      for (std::uint32_t j = 0; j < (1u << (kLookBits - l)); ++j)
        look[first + j] = static_cast<std::uint16_t>(l << 8 | symbols[static_cast<std::size_t>(p)]);
    }
  }
  if (!dc) {
    for (std::uint32_t i = 0; i < look.size(); ++i) {
      const std::uint16_t e = look[i];
      if (!e) continue;
      const int l = e >> 8, run = (e & 0xFF) >> 4, s = e & 15;
      if (!s || l + s > kLookBits) continue;
      const std::uint32_t v = (i >> (kLookBits - l - s)) & ((1u << s) - 1);
      fast_ac[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(extend(v, s)) << 16 |
                                             static_cast<std::uint32_t>(run << 8 | (l + s)));
    }
  }
  return true;
}

void EntropyData::take(std::span<const std::uint8_t> in) {
  if (bytes.size() / 4 > in.size() + kPadding) std::vector<std::uint8_t>().swap(bytes);
  if (bytes.size() < in.size() + kPadding) bytes.resize(in.size() + kPadding);
  marker = -1;
  const std::uint8_t* s = in.data();
  const std::uint8_t* const e = s + in.size();
  std::uint8_t* d = bytes.data();
  while (s < e) {
    const auto* ff = static_cast<const std::uint8_t*>(std::memchr(s, 0xFF, static_cast<std::size_t>(e - s)));
    if (!ff) {
      std::memcpy(d, s, static_cast<std::size_t>(e - s));
      d += e - s;
      break;
    }
    std::memcpy(d, s, static_cast<std::size_t>(ff - s));
    d += ff - s;
    // FF 00 is an FF byte of data; FF then anything else ends the data.
    // Fill bytes (FF FF) count as a marker of their own: libjpeg's reading
    // of them depends on how far ahead it has read, and only it can give
    // the same picture.
    s = ff + 1;
    if (s == e) break;
    if (*s != 0) {
      marker = *s;
      break;
    }
    *d++ = 0xFF;
    ++s;
  }
  size = static_cast<std::size_t>(d - bytes.data());
  std::memset(d, 0, kPadding);
}

struct Record {
  std::uint64_t pos;
  std::array<std::uint32_t, 3> pred;
};

struct SplitScan::Part {
  std::uint64_t begin = 0, end = 0;  // the bits this part is meant to cover
  bool guessed = false;              // starts from a guessed state
  // The cursor: the next MCU starts at bit pos with these DC predictions.
  std::uint64_t pos = 0;
  std::array<std::uint32_t, 3> pred{};
  int mcus = 0;
  bool stuck = false;  // cannot decode on (an unknown code past the head, the data's end, no storage)
  // MCUs that hit an unknown code while guessing: void, and the guess
  // started over one bit on.
  std::vector<int> voids;
  // Where each of the first kHeadMcus MCUs started, published as they do.
  std::array<Record, kHeadMcus> head{};
  std::atomic<int> heads{0};
  // Where each MCU started since the part passed its end.
  std::vector<Record> tail;
  int tail_first = 0;
  int scan = 0;  // how far into the next part's head the search for its step got
  // This part's MCU match_local starts where the next part's match_record does.
  int match_local = -1, match_record = -1;
  std::vector<const std::uint32_t*> mcu_at;  // where each of its MCUs is kept
  std::uint32_t* room = nullptr;             // the free words of its chunk
  std::uint32_t* room_end = nullptr;
  enum : int { free_, taken, done, absorbed };
  std::atomic<int> state{free_};
};

namespace {

using Part = SplitScan::Part;

// Whether `p`, at its cursor, stands where an MCU of `next` started.
bool find_step(Part& p, const Part& next) noexcept {
  const int have = next.heads.load(std::memory_order_acquire);
  while (p.scan < have && next.head[static_cast<std::size_t>(p.scan)].pos < p.pos) ++p.scan;
  if (p.scan < have && next.head[static_cast<std::size_t>(p.scan)].pos == p.pos) {
    p.match_local = p.mcus;
    p.match_record = p.scan;
    return true;
  }
  return false;
}

void note_tail(Part& p) {
  if (p.tail.empty())
    p.tail_first = p.mcus;
  else if (p.tail_first + static_cast<int>(p.tail.size()) > p.mcus)
    return;
  p.tail.push_back({p.pos, p.pred});
}

}  // namespace

SplitScan::SplitScan() = default;
SplitScan::~SplitScan() = default;

void SplitScan::prepare(const ScanLayout& layout, const EntropyData& data, int max_parts, std::size_t min_part_bytes) {
  layout_ = layout;
  data_ = &data;
  data_bits_ = static_cast<std::uint64_t>(data.size) * 8;
  const std::size_t by_size = min_part_bytes ? data.size / min_part_bytes : data.size;
  const int count =
      static_cast<int>(std::clamp<std::size_t>(by_size, 1, static_cast<std::size_t>(std::max(max_parts, 1))));
  while (static_cast<int>(parts_.size()) < count) parts_.push_back(std::make_unique<Part>());
  const int cap = layout.total_mcus + kHeadMcus;
  count_ = count;
  for (int i = 0; i < count; ++i) {
    Part& p = *parts_[static_cast<std::size_t>(i)];
    p.begin = data_bits_ * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(count);
    p.end = data_bits_ * static_cast<std::uint64_t>(i + 1) / static_cast<std::uint64_t>(count);
    p.guessed = i > 0;
    p.pos = p.begin;
    p.pred = {};
    p.mcus = 0;
    p.stuck = false;
    p.voids.clear();
    p.voids.reserve(kHeadMcus);
    p.heads.store(0, std::memory_order_relaxed);
    p.tail.clear();
    p.tail.reserve(kTailMcus + 1);
    p.tail_first = 0;
    p.scan = 0;
    p.match_local = p.match_record = -1;
    if (p.mcu_at.size() < static_cast<std::size_t>(cap)) p.mcu_at.resize(static_cast<std::size_t>(cap));
    p.room = p.room_end = nullptr;
    p.state.store(Part::free_, std::memory_order_relaxed);
  }
  // Room for one and a half times every coefficient stored in full, and
  // each part's guessing and overrun: a frame that needs more (noise at
  // the highest quality) is left to libjpeg.
  const std::size_t words_per_mcu = static_cast<std::size_t>(layout.blocks_per_mcu) * 32;
  const std::size_t words = words_per_mcu * (3 * static_cast<std::size_t>(layout.total_mcus) / 2 +
                                             static_cast<std::size_t>(count) * (kHeadMcus + kTailMcus));
  chunks_ = static_cast<int>((words + kChunkWords - 1) / kChunkWords) + count;
  const std::size_t need = static_cast<std::size_t>(chunks_) * kChunkWords;
  // Much more than needed (after one huge frame) is given back rather than
  // kept for the rest of the stream.
  if (pool_size_ < need || pool_size_ / 4 > need) {
    // Left uninitialised: only the pages that blocks land in are touched.
    pool_.reset();
    pool_.reset(new std::uint32_t[need]);
    pool_size_ = need;
  }
  next_chunk_.store(0, std::memory_order_relaxed);
  ranges_.assign(static_cast<std::size_t>(count), Range{});
  ranges_[0] = {parts_[0].get(), 0, 0, {}};
  range_count_.store(1, std::memory_order_release);
}

std::uint32_t* SplitScan::storage(Part& p) noexcept {
  // An MCU takes at most 64 words a block.
  const auto most = static_cast<std::size_t>(layout_.blocks_per_mcu) * 64;
  if (static_cast<std::size_t>(p.room_end - p.room) < most) {
    const int c = next_chunk_.fetch_add(1, std::memory_order_relaxed);
    if (c >= chunks_) return nullptr;
    p.room = pool_.get() + static_cast<std::size_t>(c) * kChunkWords;
    p.room_end = p.room + kChunkWords;
  }
  return p.room;
}

bool SplitScan::step(Part& p) noexcept {
  if (p.stuck) return false;
  // Every MCU takes some bits; none starts at the data's end.
  if (p.pos >= data_bits_ || p.mcus >= layout_.total_mcus + kHeadMcus) {
    p.stuck = true;
    return false;
  }
  const int local = p.mcus;
  std::uint32_t* blocks = storage(p);
  if (!blocks) {
    p.stuck = true;
    return false;
  }
  const bool guessing = p.guessed && local < kHeadMcus;
  if (guessing) {
    p.head[static_cast<std::size_t>(local)] = {p.pos, p.pred};
    p.heads.store(local + 1, std::memory_order_release);
  }
  const std::uint8_t* data = data_->bytes.data();
  Bits bits(data, p.pos);
  std::array<std::uint32_t, 3> pred = p.pred;
  bool known = true;
  std::uint32_t* out = blocks;
  for (int b = 0; b < layout_.blocks_per_mcu && known; ++b)
    known = decode_block(bits, *layout_.dc[static_cast<std::size_t>(b)], *layout_.ac[static_cast<std::size_t>(b)], out,
                         pred[static_cast<std::size_t>(layout_.slot[static_cast<std::size_t>(b)])]);
  p.mcu_at[static_cast<std::size_t>(local)] = blocks;
  p.room = out;
  const std::uint64_t pos = bits.pos(data);
  if (known && pos <= data_bits_) {
    p.pos = pos;
    p.pred = pred;
    p.mcus = local + 1;
    return true;
  }
  if (!known && guessing) {
    // Out of step: try the next bit. This MCU and those before it are void.
    p.pos += 1;
    p.mcus = local + 1;
    p.voids.push_back(local);
    return true;
  }
  p.stuck = true;
  return false;
}

// The loop every part runs: its own bits, then on past its end until it
// stands where an MCU of the next part started.
void SplitScan::run(Part& p, Part* next, const std::atomic<bool>& given_up, const Progress* progress) noexcept {
  for (;;) {
    if ((p.mcus & 63) == 0 && given_up.load(std::memory_order_relaxed)) return;
    if (next && p.pos >= p.end) {
      note_tail(p);
      if (find_step(p, *next) || static_cast<int>(p.tail.size()) > kTailMcus) return;
    }
    if (!step(p)) return;
    if (progress && (p.mcus & 7) == 0) progress->mcus_done(progress->context, std::min(p.mcus, layout_.total_mcus));
  }
}

void SplitScan::decode_part(int part, const std::atomic<bool>& given_up) noexcept {
  Part& p = *parts_[static_cast<std::size_t>(part)];
  int expected = Part::free_;
  if (!p.state.compare_exchange_strong(expected, Part::taken, std::memory_order_acq_rel)) return;
  run(p, part + 1 < parts() ? parts_[static_cast<std::size_t>(part + 1)].get() : nullptr, given_up, nullptr);
  p.state.store(Part::done, std::memory_order_release);
}

bool SplitScan::resolve(const Progress& progress, const std::atomic<bool>& given_up) noexcept {
  const int count = parts();
  const int total = layout_.total_mcus;
  Part* cur = parts_[0].get();
  run(*cur, count > 1 ? parts_[1].get() : nullptr, given_up, &progress);
  // cur is decoded true from the scan's start: its MCU n is MCU n + delta,
  // its DC predictions are off by `off`.
  int delta = 0;
  std::array<std::uint32_t, 3> off{};
  const auto report = [&] { progress.mcus_done(progress.context, std::min(total, cur->mcus + delta)); };
  report();
  for (int i = 1; i < count; ++i) {
    if (given_up.load(std::memory_order_relaxed)) return false;
    Part& next = *parts_[static_cast<std::size_t>(i)];
    int expected = Part::free_;
    bool guessed = !next.state.compare_exchange_strong(expected, Part::absorbed, std::memory_order_acq_rel);
    if (guessed) {
      // Meanwhile, a part that nobody has taken yet is better decoded here
      // than waited for.
      for (int j = i + 1, n = 0; next.state.load(std::memory_order_acquire) != Part::done;) {
        while (j < count && parts_[static_cast<std::size_t>(j)]->state.load(std::memory_order_relaxed) != Part::free_)
          ++j;
        if (j < count) {
          decode_part(j, given_up);
          continue;
        }
        if (++n < 256)
          spin_briefly();
        else
          std::this_thread::yield();
      }
    }
    // Where cur falls into step with next: found in cur's overrun, or by
    // decoding on while next's head may still hold it.
    bool found = guessed && cur->match_record >= 0;
    const int heads = guessed ? next.heads.load(std::memory_order_acquire) : 0;
    while (!found) {
      if (heads == 0 || cur->pos > next.head[static_cast<std::size_t>(heads - 1)].pos) break;
      note_tail(*cur);
      if (find_step(*cur, next)) {
        found = true;
        break;
      }
      if (!step(*cur)) break;
      if ((cur->mcus & 7) == 0) report();
    }
    if (!found) {
      // Nobody decoded next from a true state: cur decodes its bits too.
      while (cur->pos < next.end && step(*cur))
        if ((cur->mcus & 7) == 0) report();
      cur->tail.clear();
      cur->scan = 0;
      cur->match_local = cur->match_record = -1;
      report();
      if (cur->stuck) break;
      continue;
    }
    const int local = cur->match_local, record = cur->match_record;
    const Record& mine = cur->tail[static_cast<std::size_t>(local - cur->tail_first)];
    const Record& theirs = next.head[static_cast<std::size_t>(record)];
    Range r{&next, local + delta, record, {}};
    for (std::size_t c = 0; c < 3; ++c) r.dc_offset[c] = mine.pred[c] + off[c] - theirs.pred[c];
    const int n = range_count_.load(std::memory_order_relaxed);
    ranges_[static_cast<std::size_t>(n)] = r;
    range_count_.store(n + 1, std::memory_order_release);
    cur = &next;
    delta = r.first - record;
    off = r.dc_offset;
    report();
  }
  // The last part ran to the data's end; whoever holds it now must have
  // every MCU of the scan.
  while (!cur->stuck && cur->mcus + delta < total && step(*cur))
    if ((cur->mcus & 7) == 0) report();
  report();
  if (cur->mcus + delta < total) return false;
  // No MCU of the scan may come from where a part lost its step: the data
  // are damaged there.
  const int n = range_count_.load(std::memory_order_relaxed);
  for (int j = 0; j < n; ++j) {
    const Range& r = ranges_[static_cast<std::size_t>(j)];
    const int end = j + 1 < n ? ranges_[static_cast<std::size_t>(j + 1)].first : total;
    const int lo = r.local_first, hi = r.local_first + (end - r.first);
    for (const int v : r.part->voids)
      if (v >= lo && v < hi) return false;
  }
  return true;
}

SplitScan::Mcu SplitScan::mcu(int index) const noexcept {
  int r = range_count_.load(std::memory_order_acquire) - 1;
  while (r > 0 && index < ranges_[static_cast<std::size_t>(r)].first) --r;
  const Range& range = ranges_[static_cast<std::size_t>(r)];
  const int local = index - range.first + range.local_first;
  return {range.part->mcu_at[static_cast<std::size_t>(local)], r > 0 ? range.dc_offset.data() : nullptr};
}

const std::uint32_t* SplitScan::expand(const std::uint32_t* at, std::int16_t* block, std::uint32_t dc_offset) noexcept {
  std::memset(block, 0, 64 * sizeof(std::int16_t));
  const std::uint32_t head = *at++;
  block[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(head) + dc_offset);
  // In code order: where a run reaches past the end, the last one stands,
  // as in libjpeg.
  for (const std::uint32_t* end = at + (head >> 16); at < end; ++at)
    block[*at >> 16] = static_cast<std::int16_t>(*at & 0xFFFF);
  return at;
}

const std::uint32_t* SplitScan::skip(const std::uint32_t* at) noexcept {
  return at + 1 + (*at >> 16);
}

}  // namespace velquora::stream
