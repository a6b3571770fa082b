// The frame decoder against what the phone may send: good frames, damaged
// ones, frames that pose as other formats and frames that claim a huge size.
#include <fcntl.h>
#include <setjmp.h>
#include <sys/inotify.h>
#include <unistd.h>
// jpeglib.h needs FILE declared first.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imaging/jpeg_decode.h"
#include "test_frames.h"
#include "viewer_fixture.h"

namespace velquora::imaging {
namespace {

namespace tf = test_frames;
using tf::Bytes;

// ------------------------------------------------------------ libjpeg's own API, as a reference

struct QuietError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int warnings;
};

void quiet_exit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<QuietError*>(cinfo->err)->jump, 1);
}
void quiet_output(j_common_ptr) {}
void count_warning(j_common_ptr cinfo, int level) {
  if (level < 0) ++reinterpret_cast<QuietError*>(cinfo->err)->warnings;
}

// The picture libjpeg's default decode gives: accurate DCT, smooth
// upsampling, RGB, warnings passed over; none on a fatal error. Only plain
// data live across the jump.
bool reference_decode_into(const Bytes& jpeg, RgbImage& out, int& warnings, bool& header_read) {
  jpeg_decompress_struct d{};
  QuietError err{};
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = quiet_exit;
  err.pub.output_message = quiet_output;
  err.pub.emit_message = count_warning;
  if (setjmp(err.jump)) {
    warnings = err.warnings;
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  header_read = true;
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.width = static_cast<int>(d.output_width);
  out.height = static_cast<int>(d.output_height);
  out.pixels.assign(out.stride() * d.output_height, 0);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.row(static_cast<int>(d.output_scanline));
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  warnings = err.warnings;
  return true;
}

struct Reference {
  std::optional<RgbImage> image;  // none after a fatal error
  int warnings = 0;
  bool header_read = false;  // up to the first scan
};

Reference reference_decode(const Bytes& jpeg) {
  Reference r;
  RgbImage out;
  if (reference_decode_into(jpeg, out, r.warnings, r.header_read)) r.image = std::move(out);
  return r;
}

struct Sampling {
  int h[3], v[3];  // per component: Y, Cb, Cr
};

enum class Scans { interleaved, progressive, one_per_component };

// Encodes with libjpeg's own API, for sampling and scan layouts that the
// test frames' encoder does not make.
Bytes classic_encode(const RgbImage& img, const Sampling& s, Scans scans, unsigned restart_interval = 0) {
  jpeg_compress_struct c{};
  QuietError err{};
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = quiet_exit;
  err.pub.output_message = quiet_output;
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    std::free(mem);
    return {};
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(img.width);
  c.image_height = static_cast<JDIMENSION>(img.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.restart_interval = restart_interval;
  for (int i = 0; i < 3; ++i) {
    c.comp_info[i].h_samp_factor = s.h[i];
    c.comp_info[i].v_samp_factor = s.v[i];
  }
  if (scans == Scans::progressive) jpeg_simple_progression(&c);
  jpeg_scan_info one_each[3]{};
  if (scans == Scans::one_per_component) {
    for (int i = 0; i < 3; ++i) {
      one_each[i].comps_in_scan = 1;
      one_each[i].component_index[0] = i;
      one_each[i].Se = 63;
    }
    c.scan_info = one_each;
    c.num_scans = 3;
  }
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.row(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

// ------------------------------------------------------------ frames

const RgbImage& pattern() {
  static const RgbImage img = tf::render_pattern({96, 160}, 5);
  return img;
}

Bytes good_frame(tf::Sampling sampling = tf::Sampling::s420) {
  return tf::encode_jpeg(pattern(), 85, sampling);
}

// Fine detail everywhere: large coefficients, colours that overshoot.
RgbImage noise(int w, int h) {
  RgbImage img(w, h);
  std::uint32_t x = 12345;
  for (std::uint8_t& p : img.pixels) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<std::uint8_t>(x >> 24);
  }
  return img;
}

// Bytes of the entropy data in the middle changed (no marker made or hit):
// the decoder warns and goes on.
Bytes corrupted_frame() {
  Bytes b = tf::encode_jpeg(tf::render_pattern({320, 480}, 9), 85);
  for (std::size_t i = b.size() * 2 / 3; i < b.size() * 2 / 3 + 24; ++i) {
    if (b[i] != 0xFF && b[i - 1] != 0xFF) b[i] = static_cast<std::uint8_t>((b[i] ^ 0x5A) == 0xFF ? 0x11 : b[i] ^ 0x5A);
  }
  return b;
}

std::vector<std::size_t> markers(const Bytes& b, std::uint8_t second) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == second) at.push_back(i);
  return at;
}

// A progressive frame whose first scan is followed by stray bytes (a
// warning) and whose second scan names a component the frame does not have
// (fatal, before any row is put out).
Bytes warning_then_failure() {
  Bytes b = classic_encode(pattern(), {{2, 1, 1}, {2, 1, 1}}, Scans::progressive);
  const auto scans = markers(b, 0xDA);
  if (scans.size() < 2) return {};
  // The first marker after the first scan's entropy data.
  std::size_t j = scans[0] + 2 + (static_cast<std::size_t>(b[scans[0] + 2]) << 8 | b[scans[0] + 3]);
  while (j + 1 < b.size() && !(b[j] == 0xFF && b[j + 1] != 0x00 && (b[j + 1] < 0xD0 || b[j + 1] > 0xD7))) ++j;
  const std::size_t second = scans[1] + 5;
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(j), {0x12, 0x34, 0x56, 0x78, 0x11});
  b[second + 5] = 0x99;  // FF DA, length (2), count (1), then the first component's id
  return b;
}

Bytes tables_only() {
  // SOI, one quantisation table, EOI: a valid stream without an image.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  for (int i = 0; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(1 + i));
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

// ------------------------------------------------------------ watching the process

struct Io {
  long long wchar = -1, syscw = -1;
};

Io read_io() {
  std::ifstream in("/proc/self/io");
  Io io;
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") io.wchar = value;
    if (key == "syscw:") io.syscw = value;
  }
  return io;
}

long long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return -1;
}

// Resets the peak resident size to the present one.
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Everything a decode might leave behind: bytes written anywhere (standard
// error, files), entries made in the temporary folder, and memory touched.
// /tmp itself is shared with other processes; the write counters cover it.
class DecodeWatch {
 public:
  struct Seen {
    long long write_calls = 0, bytes_written = 0;
    int tmpdir_events = 0;
    std::string stderr_text;
    long long peak_growth_kib = 0;
  };

  explicit DecodeWatch(const std::string& tmpdir) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 && inotify_add_watch(inotify_, tmpdir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO) < 0) {
      close(inotify_);
      inotify_ = -1;
    }
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) == 0) {
      std::fflush(stderr);
      saved_stderr_ = dup(2);
      dup2(pipe_[1], 2);
    }
    peak_reset_ = reset_peak_rss();
    rss_before_kib_ = status_kib("VmRSS:");
    io_before_ = read_io();
  }
  ~DecodeWatch() {
    restore_stderr();
    for (int fd : {inotify_, pipe_[0]})
      if (fd >= 0) close(fd);
  }
  DecodeWatch(const DecodeWatch&) = delete;
  DecodeWatch& operator=(const DecodeWatch&) = delete;

  bool usable() const { return inotify_ >= 0 && saved_stderr_ >= 0 && peak_reset_ && io_before_.syscw >= 0; }

  Seen finish() {
    const Io io = read_io();
    Seen s;
    s.peak_growth_kib = status_kib("VmHWM:") - rss_before_kib_;
    restore_stderr();
    s.write_calls = io.syscw - io_before_.syscw;
    s.bytes_written = io.wchar - io_before_.wchar;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) s.stderr_text.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; inotify_ >= 0 && (n = read(inotify_, buf, sizeof buf)) > 0;) ++s.tmpdir_events;
    return s;
  }

 private:
  void restore_stderr() {
    if (saved_stderr_ >= 0) {
      dup2(saved_stderr_, 2);
      close(saved_stderr_);
      saved_stderr_ = -1;
    }
    if (pipe_[1] >= 0) {
      close(pipe_[1]);
      pipe_[1] = -1;
    }
  }

  int inotify_ = -1;
  int pipe_[2] = {-1, -1};
  int saved_stderr_ = -1;
  bool peak_reset_ = false;
  long long rss_before_kib_ = 0;
  Io io_before_;
};

// No frame in the tables below needs more than a few hundred kilobytes.
constexpr long long kSmallGrowthKib = 64 * 1024;

class JpegDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpdir_ = std::make_unique<velquora::testing::TempDir>();
    tmpdir_env_ = std::make_unique<velquora::testing::ScopedEnv>("TMPDIR", tmpdir_->path().c_str());
  }

  // Decodes under watch and checks that the decode left nothing behind.
  DecodeStatus decode_quietly(const Bytes& frame, RgbImage& out) {
    DecodeWatch watch(tmpdir_->path().string());
    EXPECT_TRUE(watch.usable());
    const DecodeStatus status = decoder_.decode(frame, out);
    const DecodeWatch::Seen seen = watch.finish();
    EXPECT_EQ(seen.stderr_text, "");
    EXPECT_EQ(seen.write_calls, 0) << seen.bytes_written << " bytes written";
    EXPECT_EQ(seen.tmpdir_events, 0);
    EXPECT_LT(seen.peak_growth_kib, kSmallGrowthKib);
    return status;
  }

  JpegDecoder decoder_;

 private:
  std::unique_ptr<velquora::testing::TempDir> tmpdir_;
  std::unique_ptr<velquora::testing::ScopedEnv> tmpdir_env_;
};

// How libjpeg itself takes a frame, so that each case is known to be what
// it says.
enum class Libjpeg {
  clean,             // a picture, no warning
  warns,             // a picture after warnings
  fails,             // no picture
  warns_then_fails,  // a whole header, a warning, then a fatal error
  unread,            // not tried: it would allocate what the frame claims
};

struct FrameCase {
  const char* what;
  Bytes frame;
  DecodeStatus expected;
  Libjpeg libjpeg;
};

std::vector<FrameCase> frame_cases() {
  const Bytes tiny = good_frame();
  const Bytes good = tf::encode_jpeg(tf::render_pattern({360, 800}, 3));
  return {
      {"4:2:0", tiny, DecodeStatus::decoded, Libjpeg::clean},
      {"4:4:4", good_frame(tf::Sampling::s444), DecodeStatus::decoded, Libjpeg::clean},
      // Sampling that libjpeg-turbo 2.x's header call cannot name.
      {"Y and Cr full, Cb halved", classic_encode(pattern(), {{2, 1, 2}, {2, 1, 2}}, Scans::interleaved),
       DecodeStatus::decoded, Libjpeg::clean},
      {"progressive", classic_encode(pattern(), {{2, 1, 1}, {2, 1, 1}}, Scans::progressive), DecodeStatus::decoded,
       Libjpeg::clean},
      {"one scan per component", classic_encode(pattern(), {{2, 1, 1}, {2, 1, 1}}, Scans::one_per_component),
       DecodeStatus::decoded, Libjpeg::clean},
      // Sizes that leave part of the last row and column of blocks unused.
      {"4:2:0, 37 x 23", tf::encode_jpeg(noise(37, 23), 90), DecodeStatus::decoded, Libjpeg::clean},
      {"4:2:0, 241 x 161", tf::encode_jpeg(tf::render_pattern({241, 161}, 7), 95), DecodeStatus::decoded,
       Libjpeg::clean},
      {"4:4:4, 53 x 41", tf::encode_jpeg(noise(53, 41), 85, tf::Sampling::s444), DecodeStatus::decoded, Libjpeg::clean},
      {"4:2:0, noise at quality 100", tf::encode_jpeg(noise(240, 96), 100), DecodeStatus::decoded, Libjpeg::clean},
      // Chroma 3 and 2 samples wide.
      {"4:2:0, 5 x 3", tf::encode_jpeg(noise(5, 3), 90), DecodeStatus::decoded, Libjpeg::clean},
      {"4:2:0, 4 x 1", tf::encode_jpeg(noise(4, 1), 90), DecodeStatus::decoded, Libjpeg::clean},
      {"widest allowed", tf::encode_jpeg(RgbImage(kMaxFrameSide, 16)), DecodeStatus::decoded, Libjpeg::clean},
      {"tallest allowed", tf::encode_jpeg(RgbImage(16, kMaxFrameSide)), DecodeStatus::decoded, Libjpeg::clean},
      // Damaged, yet a picture: shown as far as the data go.
      {"entropy data corrupted", corrupted_frame(), DecodeStatus::decoded, Libjpeg::warns},
      {"cut in its scan", tf::truncated_frame(good, good.size() / 2), DecodeStatus::decoded, Libjpeg::warns},
      {"stray bytes before its end marker",
       [&] {
         Bytes b(tiny.begin(), tiny.end() - 2);
         b.insert(b.end(), 12, 0x12);
         b.insert(b.end(), {0xFF, 0xD9});
         return b;
       }(),
       DecodeStatus::decoded, Libjpeg::warns},
      // Not a picture.
      {"cut in its header", tf::truncated_frame(good, 300), DecodeStatus::undecodable, Libjpeg::fails},
      {"blanked between its markers", tf::damage_frame(good), DecodeStatus::undecodable, Libjpeg::fails},
      {"warning, then a fatal error", warning_then_failure(), DecodeStatus::undecodable, Libjpeg::warns_then_fails},
      {"tables only", tables_only(), DecodeStatus::undecodable, Libjpeg::fails},
      {"DICOM preamble", tf::foreign_format_frame("DICM", 128), DecodeStatus::undecodable, Libjpeg::fails},
      {"DTED header", tf::foreign_format_frame("DTED", 140), DecodeStatus::undecodable, Libjpeg::fails},
      {"not a JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0xFF, 0xD9}, DecodeStatus::undecodable, Libjpeg::fails},
      {"start marker only", Bytes{0xFF, 0xD8}, DecodeStatus::undecodable, Libjpeg::fails},
      {"nothing", Bytes{}, DecodeStatus::undecodable, Libjpeg::unread},
      // Claims more than any phone screen, in a few hundred bytes.
      {"claims 20000 x 20000", tf::with_claimed_size(tiny, 20000, 20000), DecodeStatus::too_large, Libjpeg::unread},
      {"claims 32768 x 32768", tf::with_claimed_size(tiny, 32768, 32768), DecodeStatus::too_large, Libjpeg::unread},
      {"claims 65500 x 1", tf::with_claimed_size(tiny, 65500, 1), DecodeStatus::too_large, Libjpeg::unread},
      // Beyond what libjpeg reads at all: fails inside the header.
      {"claims 65535 x 1", tf::with_claimed_size(tiny, 65535, 1), DecodeStatus::undecodable, Libjpeg::fails},
      {"claims one pixel too wide", tf::with_claimed_size(tiny, kMaxFrameSide + 1, 16), DecodeStatus::too_large,
       Libjpeg::unread},
      {"claims one pixel too tall", tf::with_claimed_size(tiny, 16, kMaxFrameSide + 1), DecodeStatus::too_large,
       Libjpeg::unread},
      {"claims 8192 x 8192", tf::with_claimed_size(tiny, 8192, 8192), DecodeStatus::too_large, Libjpeg::unread},
  };
}

TEST_F(JpegDecode, EveryFrameGetsItsOutcomeAndLeavesNothingBehind) {
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.what);
    const Reference ref = c.libjpeg == Libjpeg::unread ? Reference{} : reference_decode(c.frame);
    const bool as_meant = [&] {
      switch (c.libjpeg) {
        case Libjpeg::clean:
          return ref.image && ref.warnings == 0;
        case Libjpeg::warns:
          return ref.image && ref.warnings > 0;
        case Libjpeg::fails:
          return !ref.image;
        case Libjpeg::warns_then_fails:
          return !ref.image && ref.header_read && ref.warnings > 0;
        case Libjpeg::unread:
          return true;
      }
      return false;
    }();
    if (!as_meant) {
      ADD_FAILURE() << "case not built as meant: libjpeg gives " << (ref.image ? "a picture" : "no picture") << " with "
                    << ref.warnings << " warnings";
      continue;
    }
    RgbImage out;
    const DecodeStatus status = decode_quietly(c.frame, out);
    EXPECT_EQ(status, c.expected);
    if (status == DecodeStatus::decoded && ref.image) {
      // The pixels any libjpeg consumer sees, warnings and all.
      EXPECT_TRUE(out == *ref.image);
    }
    if (status != DecodeStatus::decoded) {
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(out.pixels.empty());
    }
  }
}

// A frame that fails half way through its header must not leave the decoder
// half way through it for the next one.
TEST_F(JpegDecode, NoFailureSpoilsTheNextFrame) {
  const Bytes good = good_frame();
  RgbImage expected;
  ASSERT_EQ(decoder_.decode(good, expected), DecodeStatus::decoded);
  for (const FrameCase& c : frame_cases()) {
    SCOPED_TRACE(c.what);
    RgbImage out;
    decoder_.decode(c.frame, out);
    ASSERT_EQ(decoder_.decode(good, out), DecodeStatus::decoded);
    EXPECT_TRUE(out == expected);
  }
}

// A frame without Huffman tables of its own, as motion-JPEG cameras send
// them: libjpeg then takes the standard ones.
Bytes without_huffman_tables(const Bytes& b) {
  Bytes out(b.begin(), b.begin() + 2);
  for (std::size_t i = 2; i + 4 <= b.size() && b[i] == 0xFF && b[i + 1] != 0xDA;) {
    const std::size_t next = i + 2 + (static_cast<std::size_t>(b[i + 2]) << 8 | b[i + 3]);
    if (b[i + 1] != 0xC4)
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(i), b.begin() + static_cast<std::ptrdiff_t>(next));
    i = next;
    if (i + 1 < b.size() && b[i + 1] == 0xDA)
      out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
  }
  return out;
}

// Each frame decodes on its own: one that lacks tables is not decoded with
// those of the frame before (here a progressive one, whose tables are made
// for its own scans).
TEST_F(JpegDecode, NoFrameLeansOnTheTablesOfTheOneBefore) {
  const Bytes before = classic_encode(pattern(), {{2, 1, 1}, {2, 1, 1}}, Scans::progressive);
  const Bytes bare = without_huffman_tables(good_frame());
  ASSERT_LT(bare.size(), good_frame().size());
  ASSERT_TRUE(markers(bare, 0xC4).empty());
  const Reference ref = reference_decode(bare);
  RgbImage out;
  ASSERT_EQ(decoder_.decode(before, out), DecodeStatus::decoded);
  const DecodeStatus status = decoder_.decode(bare, out);
  if (ref.image) {
    ASSERT_EQ(status, DecodeStatus::decoded);
    EXPECT_TRUE(out == *ref.image);
  } else {
    EXPECT_EQ(status, DecodeStatus::undecodable);
  }
}

// The reference is libjpeg itself; this checks both against the picture
// that was encoded, so that a channel order or row layout that both got
// wrong would show.
TEST_F(JpegDecode, PixelsAreTheEncodedPictureInRgbOrder) {
  const RgbImage source = tf::render_pattern({720, 1600}, 41);
  RgbImage out;
  ASSERT_EQ(decoder_.decode(tf::encode_jpeg(source, 95, tf::Sampling::s444), out), DecodeStatus::decoded);
  ASSERT_EQ(out.width, 720);
  ASSERT_EQ(out.height, 1600);
  ASSERT_EQ(out.pixels.size(), source.pixels.size());
  double total = 0;
  std::size_t far = 0;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const int d = std::abs(out.pixels[i] - source.pixels[i]);
    total += d;
    far += d > 24;
  }
  EXPECT_LT(total / static_cast<double>(out.pixels.size()), 2.0);
  EXPECT_LT(far, out.pixels.size() / 1000);  // only at the sharpest strokes
  EXPECT_EQ(tf::read_counter(out), 41);
}

TEST_F(JpegDecode, BufferIsReusedAndAFailureLeavesNoPicture) {
  const Bytes a = tf::encode_jpeg(tf::render_pattern({200, 300}, 1));
  const Bytes b = tf::encode_jpeg(tf::render_pattern({200, 300}, 2));
  RgbImage out;
  ASSERT_EQ(decoder_.decode(a, out), DecodeStatus::decoded);
  const RgbImage first = out;
  const std::uint8_t* buffer = out.pixels.data();
  ASSERT_EQ(decoder_.decode(b, out), DecodeStatus::decoded);
  EXPECT_EQ(out.pixels.data(), buffer) << "an equally sized frame reuses the buffer";
  EXPECT_FALSE(out == first);

  EXPECT_EQ(decoder_.decode(tf::damage_frame(a), out), DecodeStatus::undecodable);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(decoder_.decode(tf::with_claimed_size(a, 9000, 9000), out), DecodeStatus::too_large);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(decoder_.decode(a, out), DecodeStatus::decoded);
  EXPECT_TRUE(out == first) << "a failure leaves no trace in the next frame";

  // After one large frame, a much smaller one gives the large buffer back.
  ASSERT_EQ(decoder_.decode(tf::encode_jpeg(RgbImage(2000, 2000)), out), DecodeStatus::decoded);
  ASSERT_EQ(decoder_.decode(a, out), DecodeStatus::decoded);
  EXPECT_LT(out.pixels.capacity(), 2 * out.pixels.size());
}

// What a decode told its watcher, and whether rows reported done stayed so.
class RecordingProgress final : public DecodeProgress {
 public:
  enum class OnStart { go_on, stop, throw_error };
  explicit RecordingProgress(OnStart on_start = OnStart::go_on) : on_start_(on_start) {}
  // Throws from the report that would be the given one (counting from 1),
  // or from the last, when the frame's rows come in fewer.
  static RecordingProgress throwing_at(std::size_t report) {
    RecordingProgress p;
    p.throw_at_ = report;
    return p;
  }

  bool started(const RgbImage& out) override {
    ++starts;
    started_size = {out.width, out.height};
    started_bytes = out.pixels.size();
    out_ = &out;
    if (on_start_ == OnStart::throw_error) throw std::runtime_error("watcher failed");
    return on_start_ == OnStart::go_on;
  }
  void rows_done(int rows) override {
    if (throw_at_ > 0 && (reports.size() + 1 == throw_at_ || rows == out_->height))
      throw std::runtime_error("watcher failed late");
    const int before = reports.empty() ? 0 : reports.back();
    if (rows <= before) grew = false;
    reports.push_back(rows);
    // The rows new in this report, as they are now.
    const auto from = out_->pixels.begin() + static_cast<std::ptrdiff_t>(out_->stride() * before);
    snapshot.insert(snapshot.end(), from, from + static_cast<std::ptrdiff_t>(out_->stride() * (rows - before)));
  }

  int starts = 0;
  std::pair<int, int> started_size{0, 0};
  std::size_t started_bytes = 0;
  std::vector<int> reports;
  bool grew = true;
  std::vector<std::uint8_t> snapshot;  // every row as it was when reported

 private:
  OnStart on_start_;
  std::size_t throw_at_ = 0;
  const RgbImage* out_ = nullptr;
};

TEST_F(JpegDecode, RowsAreReportedAsTheyDecodeAndStayAsReported) {
  const RgbImage source = tf::render_pattern({720, 1600}, 12);
  // Rows come out as libjpeg puts them out, a few at a time.
  struct Case {
    const char* what;
    Bytes frame;
  };
  for (const Case& c :
       std::vector<Case>{{"4:2:0", tf::encode_jpeg(source, 85)},
                         {"4:4:4", tf::encode_jpeg(source, 85, tf::Sampling::s444)},
                         {"progressive", classic_encode(source, {{2, 1, 1}, {2, 1, 1}}, Scans::progressive)},
                         {"cut in its scan", tf::truncated_frame(tf::encode_jpeg(source, 85), 60000)}}) {
    SCOPED_TRACE(c.what);
    RecordingProgress progress;
    RgbImage out;
    ASSERT_EQ(decoder_.decode(c.frame, out, &progress), DecodeStatus::decoded);
    EXPECT_EQ(progress.starts, 1);
    EXPECT_EQ(progress.started_size, std::make_pair(720, 1600));
    EXPECT_EQ(progress.started_bytes, out.pixels.size()) << "sized before the first row";
    ASSERT_FALSE(progress.reports.empty());
    EXPECT_LT(progress.reports.front(), 1600) << "rows come in batches, not all at the end";
    EXPECT_GE(progress.reports.size(), 100u);
    EXPECT_EQ(progress.reports.back(), 1600);
    EXPECT_TRUE(progress.grew);
    EXPECT_TRUE(progress.snapshot == out.pixels) << "a row changed after it was reported";
    // Watched or not, the same picture.
    RgbImage plain;
    ASSERT_EQ(decoder_.decode(c.frame, plain), DecodeStatus::decoded);
    EXPECT_TRUE(out == plain);
  }
}

// A watcher that fails half way through a frame: what it threw comes out,
// no picture, and the decoder is ready for the next frame.
TEST_F(JpegDecode, AWatcherFailingMidFrameLeavesTheDecoderReady) {
  const RgbImage source = tf::render_pattern({720, 1600}, 8);
  for (const auto& [what, frame] : std::vector<std::pair<const char*, Bytes>>{
           {"4:2:0", tf::encode_jpeg(source, 85)},
           {"4:4:4", tf::encode_jpeg(source, 85, tf::Sampling::s444)},
           {"progressive", classic_encode(source, {{2, 1, 1}, {2, 1, 1}}, Scans::progressive)}}) {
    SCOPED_TRACE(what);
    const Reference ref = reference_decode(frame);
    ASSERT_TRUE(ref.image);
    for (const std::size_t at : {std::size_t{1}, std::size_t{3}}) {
      RecordingProgress late = RecordingProgress::throwing_at(at);
      RgbImage out;
      EXPECT_THROW(decoder_.decode(frame, out, &late), std::runtime_error);
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(out.pixels.empty());
      RecordingProgress next;
      ASSERT_EQ(decoder_.decode(frame, out, &next), DecodeStatus::decoded);
      EXPECT_TRUE(out == *ref.image);
      EXPECT_EQ(next.reports.back(), 1600);
    }
  }
}

TEST_F(JpegDecode, AWatcherThatStopsOrFailsLeavesNoPictureAndNoTrace) {
  const Bytes good = good_frame();
  RgbImage expected;
  ASSERT_EQ(decoder_.decode(good, expected), DecodeStatus::decoded);

  RecordingProgress stop(RecordingProgress::OnStart::stop);
  RgbImage out;
  EXPECT_EQ(decoder_.decode(good, out, &stop), DecodeStatus::stopped);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(stop.reports.empty());

  RecordingProgress failing(RecordingProgress::OnStart::throw_error);
  EXPECT_THROW(decoder_.decode(good, out, &failing), std::runtime_error);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(out.pixels.empty());

  // Nothing is told of frames that never get a picture size.
  RecordingProgress unseen;
  EXPECT_EQ(decoder_.decode(tf::with_claimed_size(good, 9000, 9000), out, &unseen), DecodeStatus::too_large);
  EXPECT_EQ(decoder_.decode(tf::damage_frame(good), out, &unseen), DecodeStatus::undecodable);
  EXPECT_EQ(unseen.starts, 0);

  // A frame that fails after its header was told of: undecodable, empty.
  RecordingProgress late;
  EXPECT_EQ(decoder_.decode(warning_then_failure(), out, &late), DecodeStatus::undecodable);
  EXPECT_TRUE(out.empty());

  ASSERT_EQ(decoder_.decode(good, out), DecodeStatus::decoded);
  EXPECT_TRUE(out == expected);
}

// ------------------------------------------------------------ awkward entropy-coded data

// Where a frame's entropy-coded data start and end (its only scan).
std::pair<std::size_t, std::size_t> scan_data(const Bytes& b) {
  const auto sos = markers(b, 0xDA);
  if (sos.empty()) return {0, 0};
  const std::size_t from = sos[0] + 2 + (static_cast<std::size_t>(b[sos[0] + 2]) << 8 | b[sos[0] + 3]);
  std::size_t to = from;
  while (to + 1 < b.size() && !(b[to] == 0xFF && b[to + 1] != 0x00)) ++to;
  return {from, to};
}

// Fill bytes (FF FF 00) put before every tenth stuffed byte: what libjpeg
// makes of them depends on how far ahead it happens to read.
Bytes with_fill_bytes(Bytes b) {
  const auto [from, to] = scan_data(b);
  int seen = 0;
  for (std::size_t i = to; i-- > from;)
    if (b[i] == 0xFF && b[i + 1] == 0x00 && seen++ % 10 == 0)
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(i), 0xFF);
  return b;
}

// Forty one bits in a row, inside the scan: no code is that long.
Bytes with_unknown_code(Bytes b) {
  const auto [from, to] = scan_data(b);
  const std::size_t at = from + (to - from) * 3 / 5;
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00});
  return b;
}

// The first Huffman table given two codes of one bit, and two fewer of
// three: as many codes, but more than a code of one bit can tell apart.
Bytes with_overfull_huffman_table(Bytes b) {
  const auto dht = markers(b, 0xC4);
  if (dht.empty()) return {};
  const std::size_t bits = dht[0] + 5;  // marker, length (2), class and id, then bits[1..16]
  if (b[bits + 2] < 2) return {};
  b[bits] = static_cast<std::uint8_t>(b[bits] + 2);
  b[bits + 2] = static_cast<std::uint8_t>(b[bits + 2] - 2);
  return b;
}

// Frames whose scans libjpeg takes only with a warning, or not at all, come
// out as libjpeg's own decode gives them, or not at all, one after another
// on one decoder.
TEST(JpegDecodeAwkwardData, EveryFrameGivesLibjpegsPicture) {
  const RgbImage text = tf::render_pattern({360, 800}, 3);
  const Bytes plain = tf::encode_jpeg(text, 85);
  const std::vector<std::pair<const char*, Bytes>> frames = {
      {"4:2:0", plain},
      {"4:4:4, 241 x 161", tf::encode_jpeg(tf::render_pattern({241, 161}, 7), 90, tf::Sampling::s444)},
      {"noise at quality 100 (many stuffed bytes)", tf::encode_jpeg(noise(240, 96), 100)},
      {"4:2:0, 37 x 23", tf::encode_jpeg(noise(37, 23), 90)},
      {"flat grey (every MCU alike)", tf::encode_jpeg(RgbImage(320, 320), 85)},
      {"fill bytes in its scan", with_fill_bytes(tf::encode_jpeg(noise(240, 96), 100))},
      {"no end marker", Bytes(plain.begin(), plain.end() - 2)},
      {"restart markers", classic_encode(text, {{2, 1, 1}, {2, 1, 1}}, Scans::interleaved, 3)},
      {"entropy data corrupted", corrupted_frame()},
      {"a code no table holds", with_unknown_code(plain)},
      {"cut in its scan", tf::truncated_frame(plain, plain.size() * 2 / 3)},
      {"stray bytes before its end marker",
       [&] {
         Bytes b(plain.begin(), plain.end() - 2);
         b.insert(b.end(), 5, 0x12);
         b.insert(b.end(), {0xFF, 0xD9});
         return b;
       }()},
      {"overfull Huffman table", with_overfull_huffman_table(plain)},
  };
  std::vector<Reference> refs;
  for (const auto& [what, frame] : frames) {
    ASSERT_FALSE(frame.empty()) << what;
    refs.push_back(reference_decode(frame));
  }
  EXPECT_TRUE(refs[9].image && refs[9].warnings > 0) << "libjpeg passes over the unknown code";
  EXPECT_FALSE(refs.back().image) << "libjpeg refuses the overfull table";
  JpegDecoder decoder;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(std::string(frames[i].first) + ", pass " + std::to_string(pass));
      RgbImage out;
      const DecodeStatus status = decoder.decode(frames[i].second, out);
      if (refs[i].image) {
        ASSERT_EQ(status, DecodeStatus::decoded);
        EXPECT_TRUE(out == *refs[i].image);
      } else {
        EXPECT_EQ(status, DecodeStatus::undecodable);
        EXPECT_TRUE(out.empty());
      }
    }
  }
}

TEST(FrameSize, NoLargerThanAPhoneScreen) {
  struct Case {
    int w, h;
    bool allowed;
  };
  const Case cases[] = {
      {1080, 2400, true},  {1440, 3200, true},  {1, 1, true},          {8192, 4882, true},    {8000, 5000, true},
      {8000, 5001, false}, {8192, 8192, false}, {8193, 1, false},      {1, 8193, false},      {0, 100, false},
      {100, 0, false},     {-1, 100, false},    {20000, 20000, false}, {65535, 65535, false},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_size_allowed(c.w, c.h), c.allowed) << c.w << " x " << c.h;
}

}  // namespace
}  // namespace velquora::imaging
