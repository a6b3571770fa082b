// Frames into the video label, and points over the label back to fractions
// of the phone's screen.
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "imaging/rgb_image.h"
#include "shell/remote_mirror_viewer.h"
#include "stream/frame_fit.h"
#include "stream/stream_reader.h"

namespace velquora {

using stream::StreamReaderThread;

namespace {
constexpr int kEarlyPutSteps = 4;
}  // namespace

bool RemoteMirrorViewer::begin_frame(const std::shared_ptr<StreamReaderThread>& self, const imaging::RgbImage& frame) {
  self->drop_frame_in_hand();
  const auto go_on = [this, raw = self.get()] { return running && !raw->stale; };
  // Wait for the main thread to catch up before resampling, so the label
  // size used is as fresh as it can be and no more pixels than the slots
  // allow are ever held.
  if (!self->acquire_frame_slot(go_on)) return false;
  self->frame_slot = std::make_shared<stream::FrameSlot>(self);

  // Zero while no live video label exists (the shell resets it on close).
  // A frame that will not show still decodes, and is dropped once it has.
  const std::uint64_t size = label_size_for_reader.load();
  const int label_w = static_cast<int>(size >> 32);
  const int label_h = static_cast<int>(size & 0xffffffffu);
  if (size != 0 && label_w > stream::kMinLabelSide && label_h > stream::kMinLabelSide)
    self->frame_resample.begin(frame, label_w, label_h);
  self->frame_rows = std::make_shared<StreamReaderThread::RowsHandOver>();
  return true;
}

void RemoteMirrorViewer::post_resampled_rows(const std::shared_ptr<StreamReaderThread>& self) {
  const auto& hand_over = self->frame_rows;
  const int rows = self->frame_resample.resampled_rows();
  if (!hand_over || rows <= hand_over->rows.load()) return;
  std::shared_ptr<const stream::DisplayFrame> frame = self->frame_resample.picture();
  if (!frame) return;
  // Each hand-over wakes the main thread, so rows go a quarter of the
  // picture at a time rather than band by band; the swap puts the last
  // ones, which are resampled after the decode anyway.
  const int height = std::max(1, frame->height);
  if (rows * kEarlyPutSteps / height <= hand_over->rows.load() * kEarlyPutSteps / height) return;
  hand_over->rows.store(rows);
  // One waits at a time, and takes the rows handed over by the time it runs.
  if (hand_over->posted.exchange(true)) return;
  post([this, self, hand_over, frame = std::move(frame)] {
    hand_over->posted.store(false);
    const int done = hand_over->rows.load();
    if (!frame || !label_video || !app_.exists(*label_video) || !is_current_stream_reader(self.get())) return;
    try {
      fill_back_photo(*frame, done);
    } catch (...) {
      // The swap puts whatever rows are missing.
    }
  });
}

void RemoteMirrorViewer::fill_back_photo(const stream::DisplayFrame& frame, int rows) {
  if (!back_photo.has_size(frame.width, frame.height) || !app_.exists(back_photo_holder)) {
    if (!back_photo_holder.empty()) app_.try_call({"destroy", back_photo_holder});
    back_photo_holder.clear();
    back_photo = tk::Photo();
    back_photo = tk::Photo::blank(app_, frame.width, frame.height);
    back_photo_frame = 0;
    // A sibling of the video label that is never laid out, so never shown.
    const std::string holder = *label_video + "_buffer" + std::to_string(++photo_holders_made);
    app_.call({"label", holder, "-image", back_photo.name()});
    back_photo_holder = holder;
  }
  if (back_photo_frame != frame.serial) {
    back_photo_frame = frame.serial;
    back_photo_rows = 0;
  }
  rows = std::min(rows, frame.height);
  if (rows <= back_photo_rows) return;
  if (!back_photo.put_rgb_rows(frame.rgb.data(), frame.width, frame.height, back_photo_rows, rows))
    throw std::runtime_error("photo refused the pixels");
  back_photo_rows = rows;
}

void RemoteMirrorViewer::release_photos() {
  for (std::string* holder : {&current_photo_holder, &back_photo_holder}) {
    if (!holder->empty() && app_.exists(*holder)) app_.try_call({"destroy", *holder});
    holder->clear();
  }
  current_photo = tk::Photo();
  back_photo = tk::Photo();
  back_photo_frame = 0;
  back_photo_rows = 0;
}

void RemoteMirrorViewer::show_frame(const std::shared_ptr<StreamReaderThread>& self) {
  std::shared_ptr<stream::FrameSlot> slot = std::move(self->frame_slot);
  std::shared_ptr<stream::DisplayFrame> shown = self->frame_resample.finish();
  if (!slot || !shown) {
    ++self->frames_dropped;
    return;
  }
  const StreamReaderThread::FrameTimes times{self->frame_cut_at, std::chrono::steady_clock::now()};
  post([this, self, shown = std::move(shown), slot = std::move(slot), times] {
    const std::uint64_t before = self->frames_swapped;
    update_ui(self, shown);
    slot->release();
    if (self->on_swapped && self->frames_swapped != before) self->on_swapped(*shown, times);
  });
}

void RemoteMirrorViewer::update_ui(const std::shared_ptr<StreamReaderThread>& self,
                                   std::shared_ptr<stream::DisplayFrame> frame) {
  if (!frame || !label_video || !app_.exists(*label_video) || !is_current_stream_reader(self.get())) {
    ++self->frames_discarded;
    return;
  }
  try {
    // The rows that came ahead are in the back photo already; the label
    // moves to it before the photo shown so far is released or reused, so
    // it never shows a deleted or half-written image.
    const int ahead = back_photo_frame == frame->serial ? back_photo_rows : 0;
    fill_back_photo(*frame, frame->height);
    app_.call({*label_video, "configure", "-image", back_photo.name(), "-text", ""});
    self->rows_ahead_of_swap += static_cast<std::uint64_t>(ahead);
    self->rows_swapped += static_cast<std::uint64_t>(frame->height);
    std::swap(current_photo, back_photo);
    std::swap(current_photo_holder, back_photo_holder);
    back_photo_frame = 0;
    last_display_box = frame->box;
    // A frame fitted before the label changed size is centred in the label
    // as it is now.
    const std::uint64_t size = label_size_for_reader.load();
    const int label_w = static_cast<int>(size >> 32), label_h = static_cast<int>(size & 0xffffffffu);
    if (size != 0 && (label_w != frame->label_w || label_h != frame->label_h)) recentre_display_box(label_w, label_h);
  } catch (...) {
    // The picture shown stays; the next frame tries afresh.
    ++self->frames_discarded;
    return;
  }
  ++self->frames_swapped;
}

void RemoteMirrorViewer::recentre_display_box(int label_w, int label_h) {
  if (last_display_box.img_w <= 0 || !label_video || !app_.exists(*label_video)) return;
  const std::string& label = *label_video;
  int inset = 0;
  try {
    inset = app_.call_int({"winfo", "pixels", label, app_.call({label, "cget", "-borderwidth"})}) +
            app_.call_int({"winfo", "pixels", label, app_.call({label, "cget", "-highlightthickness"})});
  } catch (...) {
    // Off by a pixel at most, and only for a picture that nearly fills the
    // label.
  }
  last_display_box = stream::place_in_label(last_display_box.img_w, last_display_box.img_h, label_w, label_h, inset);
}

std::pair<int, int> RemoteMirrorViewer::event_to_video_coords(const tk::Event& event) {
  if (!label_video || !app_.exists(*label_video)) return {event.x, event.y};
  try {
    const int root_x = app_.call_int({"winfo", "rootx", *label_video});
    const int root_y = app_.call_int({"winfo", "rooty", *label_video});
    return {event.x_root - root_x, event.y_root - root_y};
  } catch (...) {
    return {event.x, event.y};
  }
}

std::optional<ScreenRatio> RemoteMirrorViewer::event_to_ratio(int x, int y) const {
  return stream::ratio_in_box(last_display_box, x, y);
}

std::optional<ScreenRatio> RemoteMirrorViewer::event_to_ratio_clamped(int x, int y) const {
  return stream::ratio_clamped(last_display_box, x, y);
}

}  // namespace velquora
