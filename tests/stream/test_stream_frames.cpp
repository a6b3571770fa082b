// The cutter, the decoder and the resampler on real phone-sized frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "stream/frame_fit.h"
#include "stream/jpeg_cutter.h"
#include "test_frames.h"

namespace velquora {
namespace {

using test_frames::Bytes;

// Five encoded frames whose counters start at 40 (the stream test below expects 40, 41, 43, 44
// from them). They are built once on first use and shared by every test in this file.
const std::vector<Bytes>& hd_frames() {
  static const auto frames = test_frames::make_jpeg_frames(test_frames::kPhoneHd, 5, 40);
  return frames;
}

// The decode status is dropped, so callers read an empty image as a failed decode. Both the
// damaged-frame test and the stream test rely on this.
imaging::RgbImage decode(std::span<const std::uint8_t> jpg) {
  imaging::JpegDecoder decoder;
  imaging::RgbImage out;
  decoder.decode(jpg, out);
  return out;
}

TEST(TestFrames, CounterReadsBackFromThePattern) {
  // Counters read back across small and large indices. A flat grey image of the same size carries
  // no counter, so reading it gives nullopt rather than a wrong number.
  for (int index : {0, 1, 2, 255, 4097, 65535}) {
    EXPECT_EQ(test_frames::read_counter(test_frames::render_pattern(test_frames::kPhoneHd, index)), index);
  }
  imaging::RgbImage grey(720, 1600);
  std::fill(grey.pixels.begin(), grey.pixels.end(), std::uint8_t{128});
  EXPECT_EQ(test_frames::read_counter(grey), std::nullopt);
}

TEST(TestFrames, PatternMovesFromFrameToFrame) {
  const imaging::RgbImage a = test_frames::render_pattern(test_frames::kPhoneFullHd, 7);
  const imaging::RgbImage b = test_frames::render_pattern(test_frames::kPhoneFullHd, 8);
  EXPECT_EQ(a.width, 1080);
  EXPECT_EQ(a.height, 2400);
  EXPECT_NE(a.pixels, b.pixels);
}

// The claimed size replaces the real one in the header and nothing else.
TEST(TestFrames, ClaimedSizeRewritesOnlyTheFrameHeader) {
  const Bytes& good = hd_frames()[0];
  // The claimed size is given as width 20000 and height 300. The byte checks below show where each
  // one lands in the frame header.
  const Bytes bomb = test_frames::with_claimed_size(good, 20000, 300);
  ASSERT_EQ(bomb.size(), good.size());
  // The offset points at the frame header's 0xFF marker byte. In that header, bytes 5 and 6 hold
  // the big-endian height and bytes 7 and 8 hold the width.
  const std::size_t sof = test_frames::frame_header_at(good).value();
  std::size_t differing = 0;
  // Each differing byte adds one, since a bool converts to 0 or 1. Rewriting the two 16-bit size
  // fields can change at most four bytes.
  for (std::size_t i = 0; i < good.size(); ++i) differing += bomb[i] != good[i];
  EXPECT_LE(differing, 4u);
  EXPECT_EQ((bomb[sof + 5] << 8) | bomb[sof + 6], 300);
  EXPECT_EQ((bomb[sof + 7] << 8) | bomb[sof + 8], 20000);
  EXPECT_EQ((good[sof + 5] << 8) | good[sof + 6], 1600);
  EXPECT_EQ((good[sof + 7] << 8) | good[sof + 8], 720);
}

TEST(TestFrames, PartCarriesTheHeadersAndTheImage) {
  const Bytes jpeg = {0xFF, 0xD8, 'j', 0xFF, 0xD9};
  Bytes out;
  test_frames::append_part(out, jpeg);
  // The Content-Length of 5 matches the five image bytes. A CRLF follows the image, after the
  // blank line that ends the headers.
  const std::string expected = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n\xFF\xD8j\xFF\xD9\r\n";
  EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

TEST(TestFrames, DamagedFrameCutsButDoesNotDecode) {
  const Bytes& good = hd_frames()[0];
  ASSERT_FALSE(decode(good).empty());
  const Bytes bad = test_frames::damage_frame(good);
  EXPECT_EQ(bad.size(), good.size());
  EXPECT_TRUE(decode(bad).empty());
  stream::JpegCutter cutter;
  std::vector<Bytes> cut;
  // The cutter still hands over the damaged frame as one whole image, byte for byte. Telling good
  // images from bad is left to the decoder.
  cutter.feed(bad, [&](auto f) { cut.emplace_back(f.begin(), f.end()); });
  EXPECT_EQ(cut, std::vector<Bytes>{bad});
}

// A body as the phone sends it, with a stray end marker ahead of the first
// image and a damaged image in the middle, read in 4096-byte chunks: every
// good image comes out whole and in order.
TEST(StreamFrames, MultipartBodyInChunksGivesEveryGoodImage) {
  const auto& frames = hd_frames();
  // The body opens with a lone end marker, before any start marker.
  Bytes body = test_frames::stray_end_marker();
  for (std::size_t i = 0; i < frames.size(); ++i)
    test_frames::append_part(body, i == 2 ? test_frames::damage_frame(frames[i]) : frames[i]);

  stream::JpegCutter cutter;
  std::vector<int> counters;
  std::size_t undecodable = 0, cut = 0;
  // The body is fed in 4096-byte chunks. The last chunk takes whatever is left, since n is the
  // smaller of 4096 and the remaining length.
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, body.size() - at);
    cutter.feed(std::span(body).subspan(at, n), [&](std::span<const std::uint8_t> jpg) {
      // Image 2 is the damaged copy, so it can't equal frames[2]; the cut == 2 case lets it
      // through. The indices also only line up if the stray end marker produced no cut of its own.
      EXPECT_TRUE(std::equal(jpg.begin(), jpg.end(), frames[cut].begin(), frames[cut].end()) || cut == 2);
      ++cut;
      const imaging::RgbImage img = decode(jpg);
      if (img.empty()) {
        ++undecodable;
        return;
      }
      // A decoded image whose counter can't be read is recorded as -1, so it shows up as a
      // mismatch.
      counters.push_back(test_frames::read_counter(img).value_or(-1));
    });
    // One image plus one chunk at most, as the body is read.
    EXPECT_LE(cutter.buffered(), frames[0].size() * 2 + 4096);
  }
  EXPECT_EQ(cut, frames.size());
  EXPECT_EQ(undecodable, 1u);
  // Counter 42 is absent because image 2 was damaged. The other four images arrive in order.
  EXPECT_EQ(counters, (std::vector<int>{40, 41, 43, 44}));
}

TEST(StreamFrames, ShownFrameKeepsItsContent) {
  const imaging::RgbImage frame = decode(hd_frames()[1]);
  ASSERT_EQ(frame.width, 720);
  ASSERT_EQ(frame.height, 1600);
  imaging::LanczosResampler r;
  // Fitting 720x1600 into 520x900 takes the smaller scale, 900/1600 = 0.5625. That gives 405x900,
  // with x = (520 - 405) / 2 = 57.5, truncated to 57.
  const auto shown = stream::prepare_display_frame(frame, 520, 900, r);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->box, (DisplayBox{57, 0, 405, 900}));
  // The counter blocks survive the trip.
  EXPECT_EQ(test_frames::read_counter(shown->rgb, shown->width, shown->height), 41);
}

}  // namespace
}  // namespace velquora
