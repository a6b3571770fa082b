// Frames into the video label, and points over the label back to fractions
// of the phone's screen.
#include <chrono>

#include "shell/remote_mirror_viewer.h"
#include "stream/frame_fit.h"
#include "stream/rgb_image.h"
#include "stream/stream_reader.h"

namespace velquora {

using stream::StreamReaderThread;

void RemoteMirrorViewer::show_frame(const std::shared_ptr<StreamReaderThread>& self, const stream::RgbImage& frame) {
  const auto go_on = [this, raw = self.get()] { return running && !raw->stale; };
  // Wait for the main thread to catch up before resampling, so the label
  // size used is as fresh as it can be and no more pixels than the slots
  // allow are ever held.
  if (!self->acquire_frame_slot(go_on)) return;
  auto slot = std::make_shared<stream::FrameSlot>(self);

  // Zero while no live video label exists (the shell resets it on close).
  const std::uint64_t size = label_size_for_reader.load();
  const int label_w = static_cast<int>(size >> 32);
  const int label_h = static_cast<int>(size & 0xffffffffu);
  if (size == 0 || label_w <= stream::kMinLabelSide || label_h <= stream::kMinLabelSide) {
    ++self->frames_dropped;
    return;
  }
  auto prepared = stream::prepare_display_frame(frame, label_w, label_h, self->resampler);
  if (!prepared) {
    ++self->frames_dropped;
    return;
  }
  auto shown = std::make_shared<stream::DisplayFrame>(std::move(*prepared));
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
    // While frames keep their size, the shown photo takes the new pixels in
    // place: the previous frame's pixels are gone all the same, and Tk skips
    // allocating, clearing and converting a whole new image and its pixmap,
    // which costs more than the copy itself.
    const bool overwritten = current_photo && app_.call_str({*label_video, "cget", "-image"}) == current_photo.name() &&
                             current_photo.put_rgb(frame->rgb.data(), frame->width, frame->height);
    if (!overwritten) {
      tk::Photo photo = tk::Photo::from_rgb(app_, frame->rgb.data(), frame->width, frame->height);
      // The label moves to the new image before the old one is released, so
      // it never shows a deleted image in between.
      app_.call({*label_video, "configure", "-image", photo.name(), "-text", ""});
      current_photo = std::move(photo);
    }
    last_display_box = frame->box;
  } catch (...) {
    // The picture shown stays; the next frame tries afresh.
    ++self->frames_discarded;
    return;
  }
  ++self->frames_swapped;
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
