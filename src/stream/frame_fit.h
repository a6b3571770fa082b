// Where a frame lands inside the video label, and how points over the label
// map back to fractions of the phone's screen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velquora {

// Offset x, offset y, width, height of the shown picture inside the video
// label; all zero while nothing is shown.
struct DisplayBox {
  int offset_x = 0, offset_y = 0, img_w = 0, img_h = 0;
  bool operator==(const DisplayBox&) const = default;
};

struct ScreenRatio {
  double rx = 0.0, ry = 0.0;
  bool operator==(const ScreenRatio&) const = default;
};

namespace stream {

// Labels this small or smaller in either direction show nothing.
inline constexpr int kMinLabelSide = 10;

// The box of a frame_w x frame_h frame scaled, proportions kept, to meet two
// opposite sides of a label_w x label_h label and centred in it (an odd
// remainder goes right or below). None when the frame is not to be shown.
std::optional<DisplayBox> fit_frame(int frame_w, int frame_h, int label_w, int label_h) noexcept;

// The box of an img_w x img_h picture as a Tk label of label_w x label_h
// pixels centres it, inset being the label's border width plus its
// highlight thickness. Tk centres within the inset with C's division, which
// truncates towards zero: when the spare room is odd and less than twice the
// inset, the picture sits one pixel further right or lower than halving the
// room gives. A picture larger than the label is drawn from its top-left
// corner at offset 0 and cut off at the right or bottom. An empty box for an
// empty picture.
DisplayBox place_in_label(int img_w, int img_h, int label_w, int label_h, int inset) noexcept;

// Fractions of the picture's width and height at label point (x, y); none
// when the box is empty or the point lies outside it (all four edges are
// inside).
std::optional<ScreenRatio> ratio_in_box(const DisplayBox& box, int x, int y) noexcept;

// Like ratio_in_box for the nearest point of the picture; none only for an
// empty box.
std::optional<ScreenRatio> ratio_clamped(const DisplayBox& box, int x, int y) noexcept;

}  // namespace stream

namespace imaging {
class LanczosResampler;
struct RgbImage;
}  // namespace imaging

namespace stream {

using imaging::LanczosResampler;
using imaging::RgbImage;

// A frame ready for the video label: RGB pixels, rows packed (3 bytes per
// pixel), and where they go inside the label.
struct DisplayFrame {
  std::vector<std::uint8_t> rgb;
  int width = 0;
  int height = 0;
  DisplayBox box;
  // The label size the box was fitted for.
  int label_w = 0;
  int label_h = 0;
  // Tells frames apart (never 0 for a frame made by StreamedDisplayFrame).
  std::uint64_t serial = 0;
};

// Resamples a decoded frame to the size fit_frame gives for the label. None
// when fit_frame drops it (an empty frame included).
std::optional<DisplayFrame> prepare_display_frame(const RgbImage& frame, int label_w, int label_h,
                                                  LanczosResampler& resampler);

// Display frames whose pixels are written over again instead of being
// allocated (and zero-filled) for every frame: a frame comes back here when
// the last holder lets it go, on whatever thread. A few are kept; more are
// freed.
class DisplayFrameStore : public std::enable_shared_from_this<DisplayFrameStore> {
 public:
  static constexpr std::size_t kKept = 4;
  static std::shared_ptr<DisplayFrameStore> make() { return std::shared_ptr<DisplayFrameStore>(new DisplayFrameStore); }
  // A frame of width x height pixels, its old pixels left as they were.
  std::shared_ptr<DisplayFrame> take(int width, int height);
  // Frames made rather than taken back, in all.
  int frames_made() const noexcept { return made_.load(); }

 private:
  DisplayFrameStore() = default;
  void give_back(DisplayFrame* frame) noexcept;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DisplayFrame>> free_;
  std::atomic<int> made_{0};
};

// The same resample for a frame whose rows are still being decoded: begun
// once its size is known, fed its rows as they come (see
// LanczosResampler::begin_streamed), finished when the last one is in.
class StreamedDisplayFrame {
 public:
  explicit StreamedDisplayFrame(LanczosResampler& resampler)
      : resampler_(resampler), store_(DisplayFrameStore::make()) {}
  ~StreamedDisplayFrame() { abandon(); }
  StreamedDisplayFrame(const StreamedDisplayFrame&) = delete;
  StreamedDisplayFrame& operator=(const StreamedDisplayFrame&) = delete;

  // frame: sized, its pixels not yet written. False, with nothing begun,
  // when fit_frame drops the frame.
  bool begin(const RgbImage& frame, int label_w, int label_h);
  bool begun() const noexcept { return begun_; }
  // Rows [0, rows) of the frame are final.
  void rows_done(int rows) noexcept;
  // The picture being resampled, and how many of its rows from the top are
  // done (they stay as they are): they may be shown before the rest.
  std::shared_ptr<const DisplayFrame> picture() const noexcept { return shown_; }
  int resampled_rows() noexcept;
  // Every row is in: the resampled frame, once its last band is done. None
  // when nothing was begun.
  std::shared_ptr<DisplayFrame> finish();
  // The frame will not be finished; returns when nothing reads it any more.
  void abandon() noexcept;
  const DisplayFrameStore& store() const noexcept { return *store_; }

 private:
  LanczosResampler& resampler_;
  std::shared_ptr<DisplayFrameStore> store_;
  std::shared_ptr<DisplayFrame> shown_;
  bool begun_ = false;
};

}  // namespace stream
}  // namespace velquora
