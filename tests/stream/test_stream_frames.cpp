// The cutter, the decoder and the resampler on real phone-sized frames.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "stream/frame_fit.h"
#include "stream/jpeg_cutter.h"
#include "stream/lanczos.h"
#include "test_frames.h"

namespace velquora {
namespace {

using test_frames::Bytes;

const std::vector<Bytes>& hd_frames() {
  static const auto frames = test_frames::make_jpeg_frames(test_frames::kPhoneHd, 5, 40);
  return frames;
}

cv::Mat decode(std::span<const std::uint8_t> jpg) {
  const cv::Mat raw(1, static_cast<int>(jpg.size()), CV_8UC1, const_cast<std::uint8_t*>(jpg.data()));
  return cv::imdecode(raw, cv::IMREAD_COLOR);
}

TEST(TestFrames, CounterReadsBackFromThePattern) {
  for (int index : {0, 1, 2, 255, 4097, 65535}) {
    EXPECT_EQ(test_frames::read_counter(test_frames::render_pattern(test_frames::kPhoneHd, index)), index);
  }
  EXPECT_EQ(test_frames::read_counter(cv::Mat(1600, 720, CV_8UC3, cv::Scalar::all(128))), std::nullopt);
}

TEST(TestFrames, PatternMovesFromFrameToFrame) {
  const cv::Mat a = test_frames::render_pattern(test_frames::kPhoneFullHd, 7);
  const cv::Mat b = test_frames::render_pattern(test_frames::kPhoneFullHd, 8);
  EXPECT_EQ(a.size(), cv::Size(1080, 2400));
  EXPECT_GT(cv::norm(a, b, cv::NORM_L1), 0.0);
}

TEST(TestFrames, PartCarriesTheHeadersAndTheImage) {
  const Bytes jpeg = {0xFF, 0xD8, 'j', 0xFF, 0xD9};
  Bytes out;
  test_frames::append_part(out, jpeg);
  const std::string expected =
      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 5\r\n\r\n\xFF\xD8j\xFF\xD9\r\n";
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
  cutter.feed(bad, [&](auto f) { cut.emplace_back(f.begin(), f.end()); });
  EXPECT_EQ(cut, std::vector<Bytes>{bad});
}

// A body as the phone sends it, with a stray end marker ahead of the first
// image and a damaged image in the middle, read in 4096-byte chunks: every
// good image comes out whole and in order.
TEST(StreamFrames, MultipartBodyInChunksGivesEveryGoodImage) {
  const auto& frames = hd_frames();
  Bytes body = test_frames::stray_end_marker();
  for (std::size_t i = 0; i < frames.size(); ++i)
    test_frames::append_part(body, i == 2 ? test_frames::damage_frame(frames[i]) : frames[i]);

  stream::JpegCutter cutter;
  std::vector<int> counters;
  std::size_t undecodable = 0, cut = 0;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, body.size() - at);
    cutter.feed(std::span(body).subspan(at, n), [&](std::span<const std::uint8_t> jpg) {
      EXPECT_TRUE(std::equal(jpg.begin(), jpg.end(), frames[cut].begin(), frames[cut].end()) || cut == 2);
      ++cut;
      const cv::Mat img = decode(jpg);
      if (img.empty()) {
        ++undecodable;
        return;
      }
      counters.push_back(test_frames::read_counter(img).value_or(-1));
    });
    // One image plus one chunk at most, as the body is read.
    EXPECT_LE(cutter.buffered(), frames[0].size() * 2 + 4096);
  }
  EXPECT_EQ(cut, frames.size());
  EXPECT_EQ(undecodable, 1u);
  EXPECT_EQ(counters, (std::vector<int>{40, 41, 43, 44}));
}

TEST(StreamFrames, ShownFrameKeepsItsContent) {
  const cv::Mat bgr = decode(hd_frames()[1]);
  ASSERT_EQ(bgr.size(), cv::Size(720, 1600));
  stream::LanczosResampler r;
  const auto shown = stream::prepare_display_frame(bgr, 520, 900, r);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->box, (DisplayBox{57, 0, 405, 900}));
  // The counter blocks survive the trip (RGB order makes no difference to grey).
  const cv::Mat rgb(shown->height, shown->width, CV_8UC3, const_cast<std::uint8_t*>(shown->rgb.data()));
  EXPECT_EQ(test_frames::read_counter(rgb), 41);
}

}  // namespace
}  // namespace velquora
