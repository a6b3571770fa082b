/*
 * Fits decoded frames into the video label and maps label points back to fractions of the picture.
 * fit_frame() gives the scaled, centred box, and place_in_label() gives the box Tk actually draws.
 * prepare_display_frame() resamples a whole frame in one call. StreamedDisplayFrame instead takes
 * a recycled buffer from DisplayFrameStore and drives the resampler row by row: begin(), then
 * rows_done() as rows decode, then finish() or abandon(). Buffers go back to the store through the
 * shared_ptr deleter.
 */
#include "stream/frame_fit.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "imaging/lanczos.h"
#include "imaging/rgb_image.h"

namespace velquora::stream {

std::optional<DisplayBox> fit_frame(int frame_w, int frame_h, int label_w, int label_h) noexcept {
  if (label_w <= kMinLabelSide || label_h <= kMinLabelSide) return std::nullopt;
  if (frame_w <= 0 || frame_h <= 0) return std::nullopt;
  // Frame 800x1600 in label 400x600: scale = min(0.5, 0.375) = 0.375, giving 300x600 at offset
  // (50, 0).
  const double scale = std::min(static_cast<double>(label_w) / frame_w, static_cast<double>(label_h) / frame_h);
  // The products never exceed the label's side (plus rounding), so they fit
  // in an int; the casts truncate towards zero.
  const int new_w = static_cast<int>(frame_w * scale);
  const int new_h = static_cast<int>(frame_h * scale);
  // A very thin frame can scale to zero pixels in one direction and is then not shown.
  if (new_w <= 0 || new_h <= 0) return std::nullopt;
  return DisplayBox{(label_w - new_w) / 2, (label_h - new_h) / 2, new_w, new_h};
}

namespace {

int tk_centred_offset(int img, int label, int inset) noexcept {
  if (img >= label) return 0;
  const long long room = static_cast<long long>(label) - img;
  // Room 3 with inset 2: (3 - 4) / 2 truncates to 0, so the offset is 2, not the 1 that halving
  // the room gives.
  const long long at = (room - 2LL * inset) / 2 + inset;
  return static_cast<int>(std::clamp<long long>(at, 0, room));
}

}  // namespace

DisplayBox place_in_label(int img_w, int img_h, int label_w, int label_h, int inset) noexcept {
  if (img_w <= 0 || img_h <= 0) return DisplayBox{};
  return DisplayBox{tk_centred_offset(img_w, label_w, inset), tk_centred_offset(img_h, label_h, inset), img_w, img_h};
}

std::optional<ScreenRatio> ratio_in_box(const DisplayBox& box, int x, int y) noexcept {
  if (box.img_w <= 0 || box.img_h <= 0) return std::nullopt;
  // 64-bit sums: a box near INT_MAX must not wrap.
  const long long right = static_cast<long long>(box.offset_x) + box.img_w;
  const long long bottom = static_cast<long long>(box.offset_y) + box.img_h;
  if (x < box.offset_x || x > right) return std::nullopt;
  if (y < box.offset_y || y > bottom) return std::nullopt;
  // Box {50, 0, 300, 600} and point (200, 300) give (0.5, 0.5).
  return ScreenRatio{static_cast<double>(static_cast<long long>(x) - box.offset_x) / box.img_w,
                     static_cast<double>(static_cast<long long>(y) - box.offset_y) / box.img_h};
}

std::optional<ScreenRatio> ratio_clamped(const DisplayBox& box, int x, int y) noexcept {
  if (box.img_w <= 0 || box.img_h <= 0) return std::nullopt;
  const long long left = box.offset_x, top = box.offset_y;
  // Box {50, 0, 300, 600} and x = -10: cx becomes 50, so rx is 0.
  const long long cx = std::clamp<long long>(x, left, left + box.img_w);
  const long long cy = std::clamp<long long>(y, top, top + box.img_h);
  return ScreenRatio{static_cast<double>(cx - left) / box.img_w, static_cast<double>(cy - top) / box.img_h};
}

}  // namespace velquora::stream

namespace velquora::stream {

namespace {

// The frame's place in the label; none when fit_frame drops it.
std::optional<DisplayBox> box_for(const RgbImage& frame, int label_w, int label_h) {
  if (frame.empty()) return std::nullopt;
  // Each row holds stride() bytes, so height rows need at least stride() * height bytes.
  if (frame.pixels.size() < frame.stride() * static_cast<std::size_t>(frame.height))
    throw std::invalid_argument("frame holds fewer pixels than its size");
  return fit_frame(frame.width, frame.height, label_w, label_h);
}

}  // namespace

std::optional<DisplayFrame> prepare_display_frame(const RgbImage& frame, int label_w, int label_h,
                                                  LanczosResampler& resampler) {
  const auto box = box_for(frame, label_w, label_h);
  if (!box) return std::nullopt;
  DisplayFrame shown;
  shown.width = box->img_w;
  shown.height = box->img_h;
  shown.box = *box;
  shown.label_w = label_w;
  shown.label_h = label_h;
  shown.rgb.resize(static_cast<std::size_t>(shown.width) * shown.height * 3);
  resampler.resize(frame.pixels.data(), frame.width, frame.height, frame.stride(), shown.rgb.data(), shown.width,
                   shown.height, static_cast<std::size_t>(shown.width) * 3);
  return shown;
}

std::shared_ptr<DisplayFrame> DisplayFrameStore::take(int width, int height) {
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  std::unique_ptr<DisplayFrame> frame;
  {
    std::lock_guard lock(mutex_);
    // One of the same size first: its pixels need no resize at all.
    auto it = std::find_if(free_.begin(), free_.end(), [&](const auto& f) { return f->rgb.size() == bytes; });
    // Otherwise the last free frame is reused and resized below.
    if (it == free_.end() && !free_.empty()) it = free_.end() - 1;
    if (it != free_.end()) {
      frame = std::move(*it);
      free_.erase(it);
    }
  }
  if (!frame) {
    frame = std::make_unique<DisplayFrame>();
    ++made_;
  }
  // Bytes already in the buffer stay as they were, since the resampler writes every pixel.
  frame->rgb.resize(bytes);
  frame->width = width;
  frame->height = height;
  frame->box = DisplayBox{};
  frame->label_w = frame->label_h = 0;
  // Cleared here; begin() gives each streamed frame a fresh serial.
  frame->serial = 0;
  // The store lives as long as any frame of it.
  return std::shared_ptr<DisplayFrame>(frame.release(),
                                       [store = shared_from_this()](DisplayFrame* f) { store->give_back(f); });
}

void DisplayFrameStore::give_back(DisplayFrame* frame) noexcept {
  std::unique_ptr<DisplayFrame> owned(frame);
  try {
    std::lock_guard lock(mutex_);
    // Beyond kKept frames, owned frees the frame when it goes out of scope.
    if (free_.size() < kKept) free_.push_back(std::move(owned));
  } catch (...) {
    // Freed instead.
  }
}

bool StreamedDisplayFrame::begin(const RgbImage& frame, int label_w, int label_h) {
  // Shared by every StreamedDisplayFrame; the pre-increment below makes the first serial 1, so 0
  // is never given out.
  static std::atomic<std::uint64_t> serials{0};
  // Any frame still in progress is dropped first, so its buffer goes back before a new one is
  // taken.
  abandon();
  const auto box = box_for(frame, label_w, label_h);
  if (!box) return false;
  auto shown = store_->take(box->img_w, box->img_h);
  shown->box = *box;
  shown->label_w = label_w;
  shown->label_h = label_h;
  shown->serial = ++serials;
  resampler_.begin_streamed(frame.pixels.data(), frame.width, frame.height, frame.stride(), shown->rgb.data(),
                            shown->width, shown->height, static_cast<std::size_t>(shown->width) * 3);
  shown_ = std::move(shown);
  begun_ = true;
  return true;
}

void StreamedDisplayFrame::rows_done(int rows) noexcept {
  // Rows reported before begin() or after finish() are ignored.
  if (begun_) resampler_.source_rows_ready(rows);
}

int StreamedDisplayFrame::resampled_rows() noexcept {
  return begun_ ? resampler_.streamed_rows_done() : 0;
}

std::shared_ptr<DisplayFrame> StreamedDisplayFrame::finish() {
  if (!begun_) return nullptr;
  begun_ = false;
  resampler_.end_streamed(true);
  // Moving out leaves shown_ empty, so picture() returns null until the next begin().
  return std::move(shown_);
}

void StreamedDisplayFrame::abandon() noexcept {
  if (!begun_) return;
  begun_ = false;
  // abandon() passes false where finish() passes true; both clear begun_ first, so a second call
  // does nothing.
  resampler_.end_streamed(false);
  shown_.reset();
}

}  // namespace velquora::stream
