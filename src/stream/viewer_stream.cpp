// The stream session (Start, Stop, the forced close), the stream's receiving
// thread that cuts the body into the phone's JPEG frames, and the reader
// thread that decodes them.
#include <pthread.h>

#include <chrono>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "imaging/jpeg_decode.h"
#include "imaging/rgb_image.h"
#include "link/connection_inputs.h"
#include "link/http_client.h"
#include "shell/remote_mirror_viewer.h"
#include "stream/cut_frame_queue.h"
#include "stream/jpeg_cutter.h"
#include "stream/stream_reader.h"

namespace velquora {

using stream::StreamReaderThread;

void RemoteMirrorViewer::start() {
  if (running) {
    set_status("Status: Stream is already running.");
    return;
  }
  force_close_stream_connection();
  if (!label_video || !app_.exists(*label_video)) create_mirror_window();
  update_connection_urls();

  const std::string device_ip = link::trim_unicode(device_ip_var.get());
  const std::string pin = link::trim_unicode(session_pin_var.get());

  auto refuse = [this](const char* title, const char* message, const std::string& entry) {
    app_.message_box("ok", "warning", title, message);
    app_.try_call({"focus", entry});
  };
  if (device_ip.empty()) {
    refuse("Device IP Required", "Enter the Device IP shown by the Velquora Android app.", entry_device_ip);
    return;
  }
  if (!link::is_valid_ipv4(device_ip)) {
    refuse("Invalid Device IP", "Enter a valid IPv4 address, for example: 192.168.1.4", entry_device_ip);
    return;
  }
  if (pin.empty()) {
    refuse("Session PIN Required", "Enter the 6-digit Session PIN shown by the Velquora Android app.", entry_pin);
    return;
  }
  if (!link::is_exactly_six_digits(pin)) {
    refuse("Invalid Session PIN", "Session PIN must contain exactly 6 digits.", entry_pin);
    return;
  }

  bool trusted = false;
  try {
    trusted = ensure_tls_identity(device_ip);
  } catch (const std::exception& e) {
    app_.message_box("ok", "error", "Secure Connection Failed",
                     std::string("Desktop Viewer could not verify the Android TLS identity.\n\n") + e.what());
    set_status("Status: TLS identity verification failed.");
    return;
  }
  if (!trusted) {
    set_status("Status: TLS verification was cancelled.");
    return;
  }

  const std::string url = link::trim_unicode(url_var.get());
  if (url.empty()) {
    app_.message_box("ok", "error", "Connection Error", "Unable to build the Stream URL.");
    return;
  }

  clear_screen();
  running = true;
  set_connection_inputs_locked(true);
  refresh_stream_buttons();
  refresh_remote_control_button();
  set_status("Status: Connecting...");
  start_file_monitor();

  auto reader = std::make_shared<StreamReaderThread>(stream_read_timeout_sec, stream_frame_threads);
  std::shared_ptr<StreamReaderThread> replaced;
  {
    std::lock_guard lock(stream_mutex);
    // The forced close above already removed any designation; a nested
    // event loop in the identity check must not leave two current readers.
    replaced = std::move(thread);
    if (replaced) replaced->stale = true;
    thread = reader;
  }
  if (replaced) replaced->wake();
  try {
    StreamReaderThread::run_detached(workers, reader, [this, reader, url] { read_stream(reader, url); });
  } catch (const std::exception& e) {
    stream_ended_ui(reader, std::string("Status: Error - ") + e.what());
  }
}

void RemoteMirrorViewer::stop() {
  set_status("Status: Stopping...");
  stop_file_monitor();
  release_control_access(true);
  force_close_stream_connection();
  set_connection_inputs_locked(false);
  refresh_stream_buttons();
  refresh_remote_control_button();
  clear_screen();
  set_status("Status: Stopped");
}

void RemoteMirrorViewer::force_close_stream_connection() {
  running = false;
  std::shared_ptr<link::StreamResponse> resp;
  std::shared_ptr<link::PinnedSession> sess;
  std::shared_ptr<StreamReaderThread> old;
  {
    // One step: a reader publishes its session and response only while it
    // is current, so nothing it opens can slip past this close.
    std::lock_guard lock(stream_mutex);
    resp = std::exchange(response, nullptr);
    sess = std::exchange(session, nullptr);
    old = std::exchange(thread, nullptr);
    if (old) old->stale = true;
  }
  // Closing ends a read or a connect blocked on them at once.
  if (resp) resp->close();
  if (sess) sess->close();
  if (old) old->wake();
}

void RemoteMirrorViewer::clear_screen() {
  release_photos();
  last_display_box = DisplayBox{};
  if (label_video && app_.exists(*label_video)) {
    app_.call({*label_video, "configure", "-image", "", "-text", "Android screen will appear here", "-foreground",
               "#888888"});
  }
}

namespace {

// Publishes an object of the reader in a viewer field while the reader is
// current; false when it is stale.
template <class T>
bool publish_if_current(std::mutex& mutex, const StreamReaderThread& self, std::shared_ptr<T>& field,
                        const std::shared_ptr<T>& value) {
  std::lock_guard lock(mutex);
  if (self.stale) return false;
  field = value;
  return true;
}

}  // namespace

void RemoteMirrorViewer::read_stream(std::shared_ptr<StreamReaderThread> self, std::string url) {
  std::string final_status = "Status: Stopped";
  std::shared_ptr<link::PinnedSession> own_session;
  std::shared_ptr<link::StreamResponse> own_response;
  try {
    own_session = create_pinned_tls_session();
    if (before_stream_request) before_stream_request(*self);
    if (publish_if_current(stream_mutex, *self, session, own_session)) {
      link::RequestOptions options;
      options.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}, {"Connection", "close"}};
      options.timeout(5.0, self->read_timeout_sec);
      options.stream = true;
      own_response = own_session->get_stream(url, options);
      if (publish_if_current(stream_mutex, *self, response, own_response)) {
        if (const int http_code = own_response->status(); http_code != 200) {
          final_status = "Status: Stopped - HTTP " + std::to_string(http_code);
        } else {
          post([this, self] {
            if (is_current_stream_reader(self.get())) set_status("Status: Connected");
          });
          if (std::string why = read_stream_body(self, *own_response); !why.empty()) final_status = std::move(why);
        }
      }
    }
  } catch (const std::exception& e) {
    final_status = std::string("Status: Error - ") + e.what();
  } catch (...) {
    final_status = "Status: Error - unknown error";
  }
  // A frame cut short by an error holds a slot that refers back to this
  // reader.
  self->drop_frame_in_hand();
  if (own_response) own_response->close();
  if (own_session) own_session->close();
  post([this, self, final_status] { stream_ended_ui(self, final_status); });
}

std::string RemoteMirrorViewer::read_stream_body(const std::shared_ptr<StreamReaderThread>& self,
                                                 link::StreamResponse& body) {
  // The body is received and cut on a thread of its own, so the next image
  // arrives while this one decodes.
  stream::CutFrameQueue cut_frames;
  std::thread receiver([this, raw = self.get(), &body, &cut_frames] {
    pthread_setname_np(pthread_self(), "VelquoraReceive");
    receive_stream_frames(*raw, body, cut_frames);
  });
  // Whatever way this function is left, the receiver is stopped and gone
  // before the response and the queue it uses.
  struct EndReceiver {
    std::thread& receiver;
    stream::CutFrameQueue& queue;
    link::StreamResponse& response;
    ~EndReceiver() {
      queue.close();
      response.close();
      receiver.join();
    }
  } end_receiver{receiver, cut_frames, body};
  if (!decode_cut_frames(self, cut_frames)) return {};
  return cut_frames.end_status();
}

bool RemoteMirrorViewer::decode_cut_frames(const std::shared_ptr<StreamReaderThread>& self,
                                           stream::CutFrameQueue& cut_frames) {
  imaging::JpegDecoder decoder;
  // Reused frame after frame: equally sized frames decode into the same
  // buffer.
  imaging::RgbImage decoded;
  // Whatever way this function is left, the resample of a frame cut short
  // ends before the decoded rows it reads go.
  struct GiveUpFrame {
    StreamReaderThread& reader;
    ~GiveUpFrame() { reader.drop_frame_in_hand(); }
  } give_up{*self};
  struct Progress final : imaging::DecodeProgress {
    RemoteMirrorViewer& viewer;
    const std::shared_ptr<stream::StreamReaderThread>& self;
    Progress(RemoteMirrorViewer& v, const std::shared_ptr<stream::StreamReaderThread>& s) : viewer(v), self(s) {}
    bool started(const imaging::RgbImage& out) override { return viewer.begin_frame(self, out); }
    void rows_done(int rows) override {
      self->frame_resample.rows_done(rows);
      viewer.post_resampled_rows(self);
    }
  } progress(*this, self);
  while (const stream::CutFrameQueue::Frame* jpg = cut_frames.pop()) {
    if (!running || self->stale) return false;
    self->frame_cut_at = jpg->cut_at;
    // A frame too large for any phone screen goes like one that does not
    // decode.
    const imaging::DecodeStatus status = decoder.decode(jpg->bytes, decoded, &progress);
    if (status != imaging::DecodeStatus::decoded) {
      self->drop_frame_in_hand();
      if (status != imaging::DecodeStatus::stopped) ++self->frames_undecodable;
      continue;
    }
    ++self->frames_decoded;
    show_frame(self);
  }
  return true;
}

void RemoteMirrorViewer::receive_stream_frames(const StreamReaderThread& self, link::StreamResponse& body,
                                               stream::CutFrameQueue& frames) {
  std::string why;
  try {
    stream::JpegCutter cutter;
    bool taken = true;
    while (taken) {
      const std::string_view chunk = body.read_chunk(stream::kStreamChunkBytes);
      if (!running || self.stale) break;
      if (chunk.empty()) break;  // the phone ended the body
      cutter.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()),
                  [&](std::span<const std::uint8_t> jpg) {
                    if (taken) taken = frames.push(jpg, std::chrono::steady_clock::now());
                  });
    }
  } catch (const std::exception& e) {
    why = std::string("Status: Error - ") + e.what();
  } catch (...) {
    why = "Status: Error - unknown error";
  }
  frames.finish(std::move(why));
}

void RemoteMirrorViewer::stream_ended_ui(std::shared_ptr<StreamReaderThread> self, std::string final_status) {
  if (!is_current_stream_reader(self.get())) return;
  force_close_stream_connection();
  release_control_access(true);
  set_connection_inputs_locked(false);
  refresh_stream_buttons();
  refresh_remote_control_button();
  clear_screen();
  set_status(final_status);
}

}  // namespace velquora
