// Frames made ready for the video label: the resample while the frame
// decodes, and the buffers its pixels go to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/jpeg_decode.h"
#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"
#include "random_picture.h"
#include "stream/frame_fit.h"
#include "test_frames.h"

namespace velquora::stream {
namespace {

namespace tf = test_frames;
using imaging::DecodeProgress;
using imaging::DecodeStatus;
using imaging::JpegDecoder;
using imaging::LanczosResampler;
using velquora::testing::random_picture;

RgbImage one_thread_resample(const RgbImage& src, int w, int h) {
  LanczosResampler r(LanczosResampler::Path::fastest, 1);
  RgbImage dst;
  r.resize(src, dst, w, h);
  return dst;
}

TEST(PrepareDisplayFrame, FitsTheLabel) {
  const RgbImage frame = random_picture(540, 960, 11);
  LanczosResampler r;
  const auto shown = prepare_display_frame(frame, 400, 500, r);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->box, (DisplayBox{59, 0, 281, 500}));
  ASSERT_EQ(shown->width, 281);
  ASSERT_EQ(shown->height, 500);
  EXPECT_EQ(shown->rgb, one_thread_resample(frame, 281, 500).pixels);
}

TEST(PrepareDisplayFrame, DropsWhatFitFrameDrops) {
  LanczosResampler r;
  const RgbImage frame = random_picture(540, 960, 12);
  EXPECT_FALSE(prepare_display_frame(frame, 10, 500, r));
  EXPECT_FALSE(prepare_display_frame(frame, 0, 0, r));
  EXPECT_FALSE(prepare_display_frame(RgbImage(), 400, 500, r));
  EXPECT_TRUE(prepare_display_frame(frame, 11, 500, r));
  RgbImage short_of_pixels = frame;
  short_of_pixels.pixels.resize(100);
  EXPECT_THROW(prepare_display_frame(short_of_pixels, 400, 500, r), std::invalid_argument);
}

// What the stream reader does with a frame: the resample begins when the
// header is read and takes the rows as they decode.
struct StreamedDecode final : DecodeProgress {
  StreamedDisplayFrame& resample;
  int label_w, label_h;
  StreamedDecode(StreamedDisplayFrame& r, int w, int h) : resample(r), label_w(w), label_h(h) {}
  bool started(const RgbImage& out) override {
    resample.begin(out, label_w, label_h);
    return true;
  }
  void rows_done(int rows) override { resample.rows_done(rows); }
};

// The photo's pixels are those of a plain decode followed by a resample on
// one thread, however many threads share the resample while rows decode.
TEST(StreamedDisplayFrame, PixelsAreTheDecodeThenAOneThreadResample) {
  struct Case {
    const char* what;
    tf::Bytes jpeg;
    int label_w, label_h;
  };
  const std::vector<Case> cases = {
      {"1080 x 2400 pattern", tf::encode_jpeg(tf::render_pattern({1080, 2400}, 3), 85), 520, 900},
      {"720 x 1600 pattern, 4:4:4", tf::encode_jpeg(tf::render_pattern({720, 1600}, 5), 90, tf::Sampling::s444), 520,
       900},
      {"noise, enlarged", tf::encode_jpeg(random_picture(200, 300, 4), 95), 700, 700},
      {"landscape", tf::encode_jpeg(tf::render_pattern({1600, 720}, 2), 80), 520, 900},
  };
  for (const int threads : {1, 2, 3, 4}) {
    LanczosResampler resampler(LanczosResampler::Path::fastest, threads);
    StreamedDisplayFrame resample(resampler);
    JpegDecoder decoder;
    RgbImage decoded;
    // Twice each: the second frame's buffers come back from the first.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads, pass " + std::to_string(pass));
        StreamedDecode progress(resample, c.label_w, c.label_h);
        ASSERT_EQ(decoder.decode(c.jpeg, decoded, &progress), DecodeStatus::decoded);
        const std::shared_ptr<DisplayFrame> shown = resample.finish();
        ASSERT_TRUE(shown);
        const auto box = fit_frame(decoded.width, decoded.height, c.label_w, c.label_h);
        ASSERT_TRUE(box);
        EXPECT_EQ(shown->box, *box);
        RgbImage plain;
        ASSERT_EQ(JpegDecoder().decode(c.jpeg, plain), DecodeStatus::decoded);
        const RgbImage expected = one_thread_resample(plain, box->img_w, box->img_h);
        ASSERT_EQ(shown->width, expected.width);
        ASSERT_EQ(shown->height, expected.height);
        EXPECT_TRUE(shown->rgb == expected.pixels);
      }
    }
  }
}

// Frame after frame, the display pixels go to the same few buffers: the
// ones the main thread has let go come back, and none is made per frame.
TEST(StreamedDisplayFrame, BuffersComeBackOnceLetGo) {
  LanczosResampler resampler(LanczosResampler::Path::fastest, 2);
  StreamedDisplayFrame resample(resampler);
  const RgbImage frame = random_picture(360, 800, 8);
  std::vector<std::shared_ptr<DisplayFrame>> held;  // frames in flight, as the main thread holds them
  std::vector<const std::uint8_t*> seen;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(resample.begin(frame, 200, 400));
    resample.rows_done(frame.height);
    auto shown = resample.finish();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->rgb, one_thread_resample(frame, shown->width, shown->height).pixels) << "frame " << i;
    for (const auto& other : held) ASSERT_NE(other->rgb.data(), shown->rgb.data()) << "a held frame was reused";
    if (std::find(seen.begin(), seen.end(), shown->rgb.data()) == seen.end()) seen.push_back(shown->rgb.data());
    held.push_back(std::move(shown));
    if (held.size() > 2) held.erase(held.begin());
  }
  EXPECT_LE(resample.store().frames_made(), 3);
  EXPECT_LE(seen.size(), 3u);
  // Let go on another thread, as the main thread does.
  std::thread([h = std::move(held)]() mutable { h.clear(); }).join();
  ASSERT_TRUE(resample.begin(frame, 200, 400));
  resample.rows_done(frame.height);
  EXPECT_TRUE(resample.finish());
  EXPECT_LE(resample.store().frames_made(), 3);
}

}  // namespace
}  // namespace velquora::stream
