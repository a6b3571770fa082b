#include "stream/jpeg_decode.h"

// clang-format off: jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "stream/band_pool.h"
#include "stream/jpeg_entropy.h"
#include "stream/jpeg_pixels.h"
#include "stream/lanczos.h"

namespace velquora::stream {

namespace {

// A progressive frame built to take seconds of work (thousands of tiny
// scans) is refused past this many scans.
constexpr int kMaxScans = 500;

// libjpeg reports a fatal error by calling error_exit, which must not
// return: it jumps back to the guard around the library call.
struct ErrorTrap {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void leave(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->jump, 1); }

// Warnings are counted as the library's own handler does, and never printed.
void count_quietly(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}
void print_nothing(j_common_ptr) {}

void limit_scans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
    leave(cinfo);
}

// Runs one library call; false when it ended in a fatal error. Only plain
// data live in the frames that the jump leaves.
template <class Call>
bool survive(ErrorTrap& trap, Call&& call) {
  if (setjmp(trap.jump)) return false;
  call();
  return true;
}

// Sized for exactly bytes; a buffer much larger than needed (after one huge
// frame) is given back rather than kept for the rest of the stream. An
// equally sized frame keeps the buffer as it is, unwritten.
void size_buffer(std::vector<std::uint8_t>& pixels, std::size_t bytes) {
  if (pixels.capacity() / 2 > bytes) std::vector<std::uint8_t>().swap(pixels);
  pixels.resize(bytes);
}

}  // namespace

// A baseline YCbCr frame in one interleaved scan is decoded on every
// thread: its Huffman decoding in parts (SplitScan), and then each band of
// MCU rows into RGB, as soon as its MCUs are final. The pixels are those of
// the library's own decode.
struct SplitFrame {
  bool h2v2 = false;  // 4:2:0; otherwise 4:4:4
  int width = 0, height = 0;
  int imcu_rows = 0;      // rows of MCUs
  int rows_per_band = 0;  // MCU rows
  int bands = 0;
  int imcu_height = 0;    // output rows per MCU row
  int luma_blocks = 0, chroma_blocks = 0;
  int chroma_width = 0, chroma_height = 0;  // chroma samples in use
  std::size_t luma_stride = 0, chroma_stride = 0;
  std::array<std::array<std::uint16_t, 64>, 3> quant{};
  const SplitScan* scan = nullptr;
  int mcus_per_row = 0;
  std::array<int, 3> first_block{};  // where each component's blocks start in an MCU
  std::array<int, 3> slot{};         // each component's place in the scan
  std::uint8_t* out = nullptr;
  std::size_t out_stride = 0;
  // 4:2:0: the chroma planes, filled a block row at a time.
  std::vector<std::uint8_t> cb, cr;

  // MCU rows whose blocks are final; set by the decoding thread.
  std::atomic<int> ready{0};
  std::atomic<bool> abandoned{false};
  std::unique_ptr<std::atomic<bool>[]> chroma_done, band_done;
  int flags_size = 0;

  // Decoding thread only.
  bool started = false;
  int bands_reported = 0;
  int rows_reported = 0;

  struct Scratch {
    std::vector<std::uint8_t> luma, cb, cr, cb_up, cr_up;
  };
  std::vector<Scratch> scratch;

  void band(int band, int worker) noexcept;
  // Inverse transforms block row `row` of a component (MCU row `row` for
  // chroma; a half of one for 4:2:0 luma) to samples at `to`.
  void idct_row(int component, int row, std::uint8_t* to, std::size_t stride) const noexcept;
  // MCU rows of the bands reported so far.
  int rows_covered() const noexcept { return std::min(imcu_rows, bands_reported * rows_per_band); }
  // True once `rows` MCU rows are readable; false when the frame is given up.
  bool wait_ready(int rows) const noexcept;
  bool wait_flag(const std::atomic<bool>& flag) const noexcept;
};

struct JpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  ErrorTrap trap{};
  jpeg_progress_mgr progress{};
  std::vector<JSAMPROW> rows;
  bool created = false;
  bool fresh = false;  // no frame has been read with it yet

  SplitFrame split;
  EntropyData entropy;
  SplitScan scan;
  std::array<HuffmanTable, NUM_HUFF_TBLS> dc_tables, ac_tables;  // by table number
  int entropy_jobs = 0;                               // the job's first bands
  int max_parts = 1;
  std::size_t min_part_bytes = 0;
  std::unique_ptr<BandPool> pool;
  // A band of the split path: a part of the Huffman decoding, or a band of
  // pixels. The decoding thread, once the parts are joined up, takes bands
  // too and reports rows after each.
  struct SplitJob {
    State* state;
    void operator()(int band, int worker) const noexcept;
  } split_job{this};
  DecodeProgress* listener = nullptr;
  std::exception_ptr thrown;

  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

namespace {

// Below this much entropy-coded data a thread of its own costs more than it
// saves.
constexpr std::size_t kMinPartBytes = 16 * 1024;
// MCU rows missing for which a helper looks again after a brief spin
// instead of sleeping.
constexpr int kSpinRows = 4;

}  // namespace

bool SplitFrame::wait_ready(int rows) const noexcept {
  // A scan decoded in parts puts its rows out in a burst once the parts are
  // joined up: a helper asleep then would hold the frame back. A scan in
  // one part puts them out an MCU row every few tens of microseconds.
  return wait_for_count(ready, rows, scan->parts() > 1 ? imcu_rows : kSpinRows, abandoned);
}

bool SplitFrame::wait_flag(const std::atomic<bool>& flag) const noexcept {
  // The flags belong to bands handed out earlier, which are short.
  while (!flag.load(std::memory_order_acquire)) {
    if (abandoned.load(std::memory_order_acquire)) return false;
    std::this_thread::yield();
  }
  return true;
}

void SplitFrame::band(int band, int worker) noexcept {
  Scratch& sc = scratch[static_cast<std::size_t>(worker)];
  const int r0 = band * rows_per_band;
  const int r1 = std::min(imcu_rows, r0 + rows_per_band);
  // One MCU row's luma, already inverse transformed in sc.luma, and its
  // chroma (upsampled here, or as it is) to RGB.
  const auto put_rows = [&](int r, const std::uint8_t* cb_rows, const std::uint8_t* cr_rows) {
    const int y0 = r * imcu_height;
    const int y1 = std::min(height, y0 + imcu_height);
    for (int y = y0; y < y1; ++y) {
      const auto at = static_cast<std::size_t>(y - y0);
      const std::uint8_t* cb_row = cb_rows;
      const std::uint8_t* cr_row = cr_rows;
      if (!h2v2) {
        cb_row += at * chroma_stride;
        cr_row += at * chroma_stride;
      } else {
        const int c = y / 2;
        // The upper row of a pair leans on the chroma row above, the lower
        // on the one below; the picture's edges repeat their own row.
        const int other = (y % 2 == 0) ? std::max(c - 1, 0) : std::min(c + 1, chroma_height - 1);
        const std::size_t near_at = static_cast<std::size_t>(c) * chroma_stride;
        const std::size_t other_at = static_cast<std::size_t>(other) * chroma_stride;
        fancy_upsample_h2v2_row(cb.data() + near_at, cb.data() + other_at, chroma_width, sc.cb_up.data());
        fancy_upsample_h2v2_row(cr.data() + near_at, cr.data() + other_at, chroma_width, sc.cr_up.data());
        cb_row = sc.cb_up.data();
        cr_row = sc.cr_up.data();
      }
      ycc_to_rgb_row(sc.luma.data() + at * luma_stride, cb_row, cr_row, width,
                     out + static_cast<std::size_t>(y) * out_stride);
    }
  };
  const auto idct = [&](int component, int block_row, std::uint8_t* to, std::size_t stride) {
    idct_row(component, block_row, to, stride);
  };
  if (h2v2) {
    // Smooth upsampling reads the chroma rows on both sides of each MCU
    // row: this band makes its own but the first and the one below it, the
    // band before made the first and the one above.
    if (!wait_ready(std::min(r1 + 1, imcu_rows))) return;
    const auto chroma_row = [&](int r) {
      const std::size_t at = static_cast<std::size_t>(r) * 8 * chroma_stride;
      idct(1, r, cb.data() + at, chroma_stride);
      idct(2, r, cr.data() + at, chroma_stride);
      chroma_done[static_cast<std::size_t>(r)].store(true, std::memory_order_release);
    };
    if (band == 0) chroma_row(0);
    for (int r = r0 + 1; r <= r1 && r < imcu_rows; ++r) chroma_row(r);
    for (int r = std::max(r0 - 1, 0); r <= r0; ++r)
      if (!wait_flag(chroma_done[static_cast<std::size_t>(r)])) return;
    for (int r = r0; r < r1; ++r) {
      for (int b = 0; b < 2; ++b) idct(0, 2 * r + b, sc.luma.data() + static_cast<std::size_t>(b) * 8 * luma_stride,
                                       luma_stride);
      put_rows(r, nullptr, nullptr);
    }
  } else {
    if (!wait_ready(r1)) return;
    for (int r = r0; r < r1; ++r) {
      idct(0, r, sc.luma.data(), luma_stride);
      idct(1, r, sc.cb.data(), chroma_stride);
      idct(2, r, sc.cr.data(), chroma_stride);
      put_rows(r, sc.cb.data(), sc.cr.data());
    }
  }
  band_done[static_cast<std::size_t>(band)].store(true, std::memory_order_release);
}

void SplitFrame::idct_row(int component, int row, std::uint8_t* to, std::size_t stride) const noexcept {
  const std::uint16_t* q = quant[static_cast<std::size_t>(component)].data();
  // MCU by MCU: 4:2:0 luma holds two blocks across and two down in each.
  const bool pairs = component == 0 && h2v2;
  const int mcu_row = pairs ? row / 2 : row;
  const int across = pairs ? 2 : 1;
  const int first = first_block[static_cast<std::size_t>(component)] + (pairs ? 2 * (row % 2) : 0);
  const int blocks = component == 0 ? luma_blocks : chroma_blocks;
  const auto c = static_cast<std::size_t>(slot[static_cast<std::size_t>(component)]);
  alignas(32) std::int16_t coef[2 * 64];
  for (int x = 0; x < mcus_per_row; ++x) {
    const SplitScan::Mcu m = scan->mcu(mcu_row * mcus_per_row + x);
    const std::uint32_t* at = m.blocks;
    for (int b = 0; b < first; ++b) at = SplitScan::skip(at);
    const int n = std::min(across, blocks - across * x);
    const std::uint32_t offset = m.dc_offset ? m.dc_offset[c] : 0;
    for (int b = 0; b < n; ++b) at = SplitScan::expand(at, coef + 64 * b, offset);
    idct_islow_blocks(coef, n, q, to + static_cast<std::size_t>(8 * across * x), stride);
  }
}

namespace {

using State = JpegDecoder::State;

// Whether the frame may take the split path: baseline, 8-bit YCbCr, 4:2:0
// or 4:4:4, wide enough for smooth upsampling. Anything else decodes the
// ordinary way.
bool split_applies(j_decompress_ptr c) {
  if (c->progressive_mode || c->num_components != 3 || c->jpeg_color_space != JCS_YCbCr || c->data_precision != 8)
    return false;
  for (int ci = 1; ci < 3; ++ci)
    if (c->comp_info[ci].h_samp_factor != 1 || c->comp_info[ci].v_samp_factor != 1) return false;
  const jpeg_component_info& y = c->comp_info[0];
  if (y.h_samp_factor == 2 && y.v_samp_factor == 2) return c->comp_info[1].downsampled_width >= 3;
  return y.h_samp_factor == 1 && y.v_samp_factor == 1;
}

// After scan_setup.
void split_setup(State& s, RgbImage& out, int workers) {
  j_decompress_ptr c = &s.cinfo;
  SplitFrame& f = s.split;
  const jpeg_component_info& y = c->comp_info[0];
  const jpeg_component_info& chroma = c->comp_info[1];
  f.h2v2 = y.h_samp_factor == 2;
  f.width = out.width;
  f.height = out.height;
  f.imcu_height = f.h2v2 ? 16 : 8;
  // About 64 rows a band: each wait for rows then covers a few MCU rows.
  f.rows_per_band = 64 / f.imcu_height;
  f.bands = (f.imcu_rows + f.rows_per_band - 1) / f.rows_per_band;
  f.luma_blocks = static_cast<int>(y.width_in_blocks);
  f.chroma_blocks = static_cast<int>(chroma.width_in_blocks);
  f.luma_stride = static_cast<std::size_t>(f.luma_blocks) * 8;
  f.chroma_stride = static_cast<std::size_t>(f.chroma_blocks) * 8;
  f.chroma_width = static_cast<int>(chroma.downsampled_width);
  f.chroma_height = static_cast<int>(chroma.downsampled_height);
  const auto rows = static_cast<std::size_t>(f.imcu_rows);
  if (f.h2v2) {
    f.cb.resize(rows * 8 * f.chroma_stride);
    f.cr.resize(rows * 8 * f.chroma_stride);
  }
  if (f.flags_size < f.imcu_rows) {
    f.chroma_done = std::make_unique<std::atomic<bool>[]>(rows);
    f.band_done = std::make_unique<std::atomic<bool>[]>(rows);
    f.flags_size = f.imcu_rows;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    f.chroma_done[r].store(false, std::memory_order_relaxed);
    f.band_done[r].store(false, std::memory_order_relaxed);
  }
  f.scratch.resize(static_cast<std::size_t>(workers));
  for (SplitFrame::Scratch& sc : f.scratch) {
    sc.luma.resize(static_cast<std::size_t>(f.imcu_height) * f.luma_stride);
    if (f.h2v2) {
      sc.cb_up.resize(2 * static_cast<std::size_t>(f.chroma_width));
      sc.cr_up.resize(2 * static_cast<std::size_t>(f.chroma_width));
    } else {
      sc.cb.resize(8 * f.chroma_stride);
      sc.cr.resize(8 * f.chroma_stride);
    }
  }
  f.out = out.pixels.data();
  f.out_stride = out.stride();
  f.ready.store(0, std::memory_order_relaxed);
  f.abandoned.store(false, std::memory_order_relaxed);
  f.bands_reported = f.rows_reported = 0;
}

void end_split(State& s, bool abandon) noexcept;

// Whether this scan's Huffman decoding can be done here: one interleaved
// sequential scan, no restart markers, tables libjpeg would take, ending at
// the picture's end. Sets up the decoding if so; anything else takes the
// ordinary path.
bool scan_setup(State& s) {
  j_decompress_ptr c = &s.cinfo;
  SplitFrame& f = s.split;
  if (c->arith_code || c->restart_interval != 0 || c->comps_in_scan != 3 || c->Ss != 0 || c->Se != DCTSIZE2 - 1 ||
      c->Ah != 0 || c->Al != 0)
    return false;
  ScanLayout layout;
  std::array<bool, 3> seen{};
  std::array<bool, NUM_HUFF_TBLS> dc_built{}, ac_built{};
  for (int k = 0; k < 3; ++k) {
    const jpeg_component_info* comp = c->cur_comp_info[k];
    if (!comp || comp->component_index < 0 || comp->component_index > 2) return false;
    const auto ci = static_cast<std::size_t>(comp->component_index);
    if (seen[ci]) return false;
    seen[ci] = true;
    // Each table once, however many components share it (the two chroma
    // ones, as a rule).
    const auto table = [&](bool dc, int n) -> const HuffmanTable* {
      if (n < 0 || n >= NUM_HUFF_TBLS) return nullptr;
      const auto at = static_cast<std::size_t>(n);
      const JHUFF_TBL* from = (dc ? c->dc_huff_tbl_ptrs : c->ac_huff_tbl_ptrs)[n];
      HuffmanTable& t = (dc ? s.dc_tables : s.ac_tables)[at];
      bool& built = (dc ? dc_built : ac_built)[at];
      if (!built && from)
        built = t.build(std::span<const std::uint8_t, 17>(from->bits), std::span<const std::uint8_t, 256>(from->huffval),
                        dc);
      return built ? &t : nullptr;
    };
    const HuffmanTable* dc_table = table(true, comp->dc_tbl_no);
    const HuffmanTable* ac_table = table(false, comp->ac_tbl_no);
    if (!dc_table || !ac_table) return false;
    const JQUANT_TBL* q =
        comp->quant_tbl_no >= 0 && comp->quant_tbl_no < NUM_QUANT_TBLS ? c->quant_tbl_ptrs[comp->quant_tbl_no] : nullptr;
    if (!q) return false;
    std::copy(std::begin(q->quantval), std::end(q->quantval), f.quant[ci].begin());
    f.first_block[ci] = layout.blocks_per_mcu;
    f.slot[ci] = k;
    for (int b = 0; b < comp->h_samp_factor * comp->v_samp_factor; ++b) {
      if (layout.blocks_per_mcu == ScanLayout::kMaxBlocks) return false;
      const auto at = static_cast<std::size_t>(layout.blocks_per_mcu++);
      layout.slot[at] = k;
      layout.dc[at] = dc_table;
      layout.ac[at] = ac_table;
    }
  }
  const int mcu_width = 8 * c->comp_info[0].h_samp_factor;
  f.mcus_per_row = (static_cast<int>(c->image_width) + mcu_width - 1) / mcu_width;
  f.imcu_rows = static_cast<int>(c->total_iMCU_rows);
  layout.total_mcus = f.mcus_per_row * f.imcu_rows;
  s.entropy.take({c->src->next_input_byte, c->src->bytes_in_buffer});
  // Another scan or table after this one is the library's to read.
  if (s.entropy.marker != -1 && s.entropy.marker != 0xD9) return false;
  s.scan.prepare(layout, s.entropy, s.max_parts, s.min_part_bytes);
  f.scan = &s.scan;
  return true;
}

// Decodes the scan set up by scan_setup, the pixels following on the
// helpers. False when the data are not what libjpeg would take without a
// word; the helpers have stopped then.
bool decode_scan(State& s) {
  SplitFrame& f = s.split;
  s.entropy_jobs = s.scan.parts() - 1;
  s.pool->start(s.entropy_jobs + f.bands, s.split_job);
  f.started = true;
  const SplitScan::Progress ready{[](void* context, int mcus) noexcept {
                                    SplitFrame& frame = *static_cast<SplitFrame*>(context);
                                    const int rows = mcus >= frame.mcus_per_row * frame.imcu_rows
                                                         ? frame.imcu_rows
                                                         : mcus / frame.mcus_per_row;
                                    if (rows > frame.ready.load(std::memory_order_relaxed))
                                      frame.ready.store(rows, std::memory_order_release);
                                  },
                                  &f};
  if (!s.scan.resolve(ready, f.abandoned)) {
    end_split(s, true);
    return false;
  }
  f.ready.store(f.imcu_rows, std::memory_order_release);
  return true;
}

// Tells the listener of the rows finished so far, top down.
void report_rows(State& s) {
  SplitFrame& f = s.split;
  while (f.bands_reported < f.bands &&
         f.band_done[static_cast<std::size_t>(f.bands_reported)].load(std::memory_order_acquire))
    ++f.bands_reported;
  const int rows = std::min(f.height, f.rows_covered() * f.imcu_height);
  if (rows <= f.rows_reported || !s.listener) return;
  f.rows_reported = rows;
  s.listener->rows_done(rows);
}

}  // namespace

void JpegDecoder::State::SplitJob::operator()(int band, int worker) const noexcept {
  if (band < state->entropy_jobs) {
    state->scan.decode_part(band + 1, state->split.abandoned);
    return;
  }
  state->split.band(band - state->entropy_jobs, worker);
  if (worker != 0 || state->split.abandoned.load(std::memory_order_acquire)) return;
  try {
    report_rows(*state);
  } catch (...) {
    if (!state->thrown) state->thrown = std::current_exception();
    state->split.abandoned.store(true, std::memory_order_release);
  }
}

namespace {

// Waits for the helpers; abandon: they stop at once, leaving the frame
// unfinished.
void end_split(State& s, bool abandon) noexcept {
  SplitFrame& f = s.split;
  if (!f.started) return;
  if (abandon) f.abandoned.store(true, std::memory_order_release);
  s.pool->finish();
  f.started = false;
}

// The split path, from a header already read and allowed and a scan set up
// by scan_setup. Sets *heard, without a picture, when the frame needs
// the ordinary path after all (progress has heard of its start then).
DecodeStatus decode_split(State& s, RgbImage& out, DecodeProgress* progress, bool* heard) {
  j_decompress_ptr c = &s.cinfo;
  SplitFrame& f = s.split;
  const auto fail = [&](DecodeStatus status) {
    // Nobody hears of rows of a frame given up.
    s.listener = nullptr;
    end_split(s, true);
    s.thrown = nullptr;
    jpeg_abort_decompress(c);
    out.width = out.height = 0;
    out.pixels.clear();
    return status;
  };
  const int width = static_cast<int>(c->image_width), height = static_cast<int>(c->image_height);
  try {
    size_buffer(out.pixels, static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height));
    out.width = width;
    out.height = height;
    split_setup(s, out, s.pool->helpers() + 1);
    if (progress && !progress->started(out)) return fail(DecodeStatus::stopped);
    if (!decode_scan(s)) {
      // Damaged data: libjpeg's own decode takes the frame from the scan's
      // start, so that it shows as any libjpeg viewer shows it.
      *heard = true;
      return DecodeStatus::undecodable;
    }
    s.listener = progress;
    report_rows(s);
    end_split(s, false);
    if (s.thrown) {
      const std::exception_ptr thrown = s.thrown;
      fail(DecodeStatus::undecodable);
      std::rethrow_exception(thrown);
    }
    report_rows(s);
    s.listener = nullptr;
    if (f.rows_reported < height && progress) progress->rows_done(height);
    // The library read only the headers; it is ready for the next frame.
    jpeg_abort_decompress(c);
  } catch (...) {
    fail(DecodeStatus::undecodable);
    throw;
  }
  return DecodeStatus::decoded;
}

// A fresh decompressor for every frame: the library keeps a frame's
// quantisation and Huffman tables for the next one, which would then decode
// a frame that lacks some of its own with another frame's.
bool renew(State& s) noexcept {
  if (s.created) jpeg_destroy_decompress(&s.cinfo);
  s.created = false;
  s.cinfo = jpeg_decompress_struct{};
  s.cinfo.err = &s.trap.pub;
  if (!survive(s.trap, [&] { jpeg_create_decompress(&s.cinfo); })) return false;
  s.created = true;
  s.fresh = true;
  s.cinfo.progress = &s.progress;
  return true;
}

}  // namespace

JpegDecoder::JpegDecoder() : JpegDecoder(Split{}) {}

JpegDecoder::JpegDecoder(Split split) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.cinfo.err = jpeg_std_error(&s.trap.pub);
  s.trap.pub.error_exit = leave;
  s.trap.pub.emit_message = count_quietly;
  s.trap.pub.output_message = print_nothing;
  s.progress.progress_monitor = limit_scans;
  if (!renew(s)) throw std::runtime_error("JPEG decoder unavailable");
  // On one core the entropy decoding would only wait for its own helpers;
  // without AVX2 the library's own SIMD path is faster than the portable
  // kernels spread over helpers.
  const bool vector_kernels = std::string_view(pixel_path_name(PixelPath::fastest)) == "avx2";
  if (const int threads = LanczosResampler::default_threads(); threads > 1 && vector_kernels)
    s.pool = std::make_unique<BandPool>(threads - 1);
  // More parts than threads: a part's decoding time varies with what its
  // stretch of the picture holds, and whoever is done early takes another.
  s.max_parts = split.max_parts > 0 ? split.max_parts : (s.pool ? 3 * (s.pool->helpers() + 1) : 1);
  s.min_part_bytes = split.min_part_bytes > 0 ? split.min_part_bytes : kMinPartBytes;
}

JpegDecoder::~JpegDecoder() = default;

DecodeStatus JpegDecoder::decode(std::span<const std::uint8_t> jpeg, RgbImage& out, DecodeProgress* progress) {
  State& s = *state_;
  j_decompress_ptr c = &s.cinfo;
  // Whatever happened, the decompressor is ready for the next frame: a
  // failure half way through a header must not leave it there.
  const auto fail = [&](DecodeStatus status) {
    end_split(s, true);
    if (s.created) jpeg_abort_decompress(c);
    out.width = out.height = 0;
    out.pixels.clear();
    return status;
  };
  out.width = out.height = 0;
  if (jpeg.empty()) return fail(DecodeStatus::undecodable);
  if (!s.fresh && !renew(s)) return fail(DecodeStatus::undecodable);
  s.fresh = false;

  // Only the headers up to the first scan; a tables-only stream is not a
  // picture.
  int header = JPEG_SUSPENDED;
  if (!survive(s.trap, [&] {
        jpeg_mem_src(c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        header = jpeg_read_header(c, TRUE);
      }))
    return fail(DecodeStatus::undecodable);
  if (header != JPEG_HEADER_OK) return fail(DecodeStatus::undecodable);
  if (c->image_width > static_cast<JDIMENSION>(kMaxFrameSide) ||
      c->image_height > static_cast<JDIMENSION>(kMaxFrameSide))
    return fail(DecodeStatus::too_large);
  const int width = static_cast<int>(c->image_width), height = static_cast<int>(c->image_height);
  if (!frame_size_allowed(width, height)) return fail(DecodeStatus::too_large);

  bool heard = false;  // progress has heard of the frame's start
  if (s.pool && s.pool->helpers() > 0 && split_applies(c) && scan_setup(s)) {
    const DecodeStatus status = decode_split(s, out, progress, &heard);
    if (!heard) return status;
  }

  // Full size, accurate inverse DCT, smooth upsampling, RGB: the library's
  // defaults, set here so that nothing else can change them.
  c->out_color_space = JCS_RGB;
  c->dct_method = JDCT_ISLOW;
  c->do_fancy_upsampling = TRUE;
  c->scale_num = c->scale_denom = 1;
  c->quantize_colors = FALSE;
  if (!survive(s.trap, [&] { jpeg_start_decompress(c); })) return fail(DecodeStatus::undecodable);
  if (c->output_width != c->image_width || c->output_height != c->image_height || c->output_components != 3)
    return fail(DecodeStatus::undecodable);

  try {
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    size_buffer(out.pixels, stride * static_cast<std::size_t>(height));
    s.rows.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) s.rows[static_cast<std::size_t>(y)] = out.pixels.data() + stride * y;
    out.width = width;
    out.height = height;
    if (progress && !heard && !progress->started(out)) return fail(DecodeStatus::stopped);
    while (c->output_scanline < c->output_height) {
      JDIMENSION got = 0;
      const JDIMENSION at = c->output_scanline;
      if (!survive(s.trap, [&] { got = jpeg_read_scanlines(c, s.rows.data() + at, c->output_height - at); }))
        return fail(DecodeStatus::undecodable);
      // The memory source never suspends; nothing read means no progress.
      if (got == 0) return fail(DecodeStatus::undecodable);
      if (progress) progress->rows_done(static_cast<int>(c->output_scanline));
    }
    if (!survive(s.trap, [&] { jpeg_finish_decompress(c); })) return fail(DecodeStatus::undecodable);
  } catch (...) {
    fail(DecodeStatus::undecodable);
    throw;
  }
  return DecodeStatus::decoded;
}

}  // namespace velquora::stream
