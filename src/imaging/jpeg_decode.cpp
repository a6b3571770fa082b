#include "imaging/jpeg_decode.h"

// jpeglib.h needs FILE declared first.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace velquora::imaging {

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

[[noreturn]] void leave(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->jump, 1);
}

// Warnings are counted as the library's own handler does, and never printed.
void count_quietly(j_common_ptr cinfo, int level) {
  if (level < 0) ++cinfo->err->num_warnings;
}
void print_nothing(j_common_ptr) {}

void limit_scans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) leave(cinfo);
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

struct JpegDecoder::State {
  jpeg_decompress_struct cinfo{};
  ErrorTrap trap{};
  jpeg_progress_mgr progress{};
  std::vector<JSAMPROW> rows;
  bool created = false;
  bool fresh = false;  // no frame has been read with it yet

  ~State() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

namespace {

using State = JpegDecoder::State;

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

JpegDecoder::JpegDecoder() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.cinfo.err = jpeg_std_error(&s.trap.pub);
  s.trap.pub.error_exit = leave;
  s.trap.pub.emit_message = count_quietly;
  s.trap.pub.output_message = print_nothing;
  s.progress.progress_monitor = limit_scans;
  if (!renew(s)) throw std::runtime_error("JPEG decoder unavailable");
}

JpegDecoder::~JpegDecoder() = default;

DecodeStatus JpegDecoder::decode(std::span<const std::uint8_t> jpeg, RgbImage& out, DecodeProgress* progress) {
  State& s = *state_;
  j_decompress_ptr c = &s.cinfo;
  // Whatever happened, the decompressor is ready for the next frame: a
  // failure half way through a header must not leave it there.
  const auto fail = [&](DecodeStatus status) {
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
    if (progress && !progress->started(out)) return fail(DecodeStatus::stopped);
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

}  // namespace velquora::imaging
