// The viewer object: construction, the window icon and shutdown.
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "link/http_client.h"
#include "link/tls_thread_state.h"
#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"
#include "stream/stream_reader.h"

namespace velquora {

std::filesystem::path resource_path(const std::string& file_name) {
  // No one-file bundle exists on this platform: the program's own folder is
  // the base.
  return platform::program_folder() / file_name;
}

// Every member is set before build_controller_ui and create_mirror_window run, and the keyboard
// worker starts last, once its queue and stop event exist.
RemoteMirrorViewer::RemoteMirrorViewer(tk::App& app) : app_(app), post_queue_(app.shared_queue()) {
  root = ".";
  app_.call({"wm", "title", root, "Velquora Desktop Viewer"});
  window_icon_path = resource_path("Velquora.ico");
  apply_window_icon(root);

  controller_w = 380;
  controller_h = 575;
  // Matches the geometry set below, so the first status that needs no extra lines causes no
  // resize.
  controller_current_h = controller_h;
  controller_x = 40;
  controller_y = 40;
  status_base_reqheight.reset();
  mirror_w = 520;
  mirror_h = 900;
  window_gap = 20;
  app_.call({"wm", "geometry", root,
             std::to_string(controller_w) + "x" + std::to_string(controller_h) + "+" + std::to_string(controller_x) +
                 "+" + std::to_string(controller_y)});
  app_.call({"wm", "minsize", root, 360, 540});

  running = false;
  thread.reset();
  response.reset();
  session.reset();

  device_ip_var = tk::TextVar(app_, "::velquora_device_ip", "");
  session_pin_var = tk::TextVar(app_, "::velquora_session_pin", "");
  url_var = tk::TextVar(app_, "::velquora_url", "");
  control_url_var = tk::TextVar(app_, "::velquora_control_url", "");

  {
    // link_mutex also guards get_control_token and set_control_token, which other threads call.
    std::lock_guard lock(link_mutex);
    control_token.clear();
    pinned_tls_fingerprint.clear();
    tls_thread_state = std::make_shared<link::TlsThreadState>();
  }

  tls_trust_file = platform::trust_file_path();
  trusted_tls_fingerprints = load_trusted_tls_fingerprints();

  control_request_running = false;
  control_monitor_thread.reset();
  control_monitor_stop = std::make_shared<Event>();
  control_poll_interval_sec = 1.0;
  accessibility_available = true;
  auto_notice_popup.reset();

  // Holds at most 512 commands; try_put refuses any beyond that and returns false.
  keyboard_command_queue = std::make_shared<BoundedQueue<KeyboardCommand>>(512);
  keyboard_command_stop = std::make_shared<Event>();
  keyboard_command_thread.reset();
  keyboard_text_buffer.clear();
  keyboard_text_flush_after_id.reset();
  keyboard_text_batch_ms = 90;

  // Each write to the device IP or the PIN recomputes the connection URLs; the traces are set only
  // after both variables exist.
  device_ip_var.trace_write([this] { update_connection_urls(); });
  session_pin_var.trace_write([this] { update_connection_urls(); });

  download_dir = platform::download_folder();
  file_monitor_thread.reset();
  file_monitor_stop = std::make_shared<Event>();
  file_transfer_cancel.reset();
  file_transfer_busy = false;
  last_completed_transfer_id.reset();
  file_poll_interval_sec = 1.5;

  release_photos();
  last_display_box = DisplayBox{};
  mouse_down = false;
  down_x = down_y = 0;
  last_drag_x = last_drag_y = 0;
  down_time = 0.0;
  drag_started = false;
  long_press_after_id.reset();
  long_press_sent = false;
  long_press_trigger_ms = 500;
  long_press_gesture_ms = 700;

  status_var = tk::TextVar(app_, "::velquora_status", "Stopped");
  mirror_window.reset();
  label_video.reset();
  mirror_fullscreen = false;
  pair_raise_pending = false;
  pair_raise_busy = false;

  build_controller_ui();
  create_mirror_window();

  app_.protocol(root, "WM_DELETE_WINDOW", [this] { on_close(); });
  // Added beside existing FocusIn bindings, and go_on lets them run too.
  app_.bind(
      root, "<FocusIn>",
      [this](const tk::Event& e) {
        on_paired_window_focus(e);
        return tk::Flow::go_on;
      },
      /*add=*/true);
  app_.bind_all(
      "<ButtonRelease-1>", [this](const tk::Event& e) { return on_mouse_up_global(e); }, /*add=*/true);

  start_keyboard_command_worker();
}

// Only signals: it sets stop events, cancels and closes connections, and waits for no thread, so
// it can run from the destructor without blocking.
void RemoteMirrorViewer::stop_workers() noexcept {
  running = false;
  // Timers that would call into this object after it is gone.
  cancel_long_press_timer();
  clear_keyboard_text_buffer();
  try {
    if (keyboard_command_stop) keyboard_command_stop->set();
    // An empty command wakes a worker waiting on an empty queue at once; when the queue is full
    // this put is refused.
    if (keyboard_command_queue) keyboard_command_queue->try_put(KeyboardCommand{});
    if (file_monitor_stop) file_monitor_stop->set();
    if (control_monitor_stop) control_monitor_stop->set();
    {
      // The cancel event and the download response are read under their own mutex, so neither is
      // replaced while they are being cancelled.
      std::lock_guard lock(file_transfer_cancel_mutex);
      if (file_transfer_cancel) file_transfer_cancel->set();
      if (file_download_response) file_download_response->close();
    }
    force_close_stream_connection();
  } catch (...) {
  }
}

RemoteMirrorViewer::~RemoteMirrorViewer() {
  // Only tests end a viewer before the process ends: stop what runs, and let
  // the workers, which use the viewer, finish first.
  stop_workers();
  // Gives the workers up to 10 s after stop_workers has signalled them.
  if (!workers.wait_idle(std::chrono::seconds(10))) {
    // A worker that still runs would go on with freed memory: stop loudly.
    std::fputs("viewer teardown: worker threads did not end within 10 s\n", stderr);
    std::abort();
  }
}

// Returns false both when the queue refuses the function and when posting throws.
bool RemoteMirrorViewer::post(std::function<void()> fn) noexcept {
  try {
    return post_queue_->post(std::move(fn));
  } catch (...) {
    return false;
  }
}

void RemoteMirrorViewer::start_worker(std::string_view name, std::function<void()> fn) {
  workers.start(name, std::move(fn));
}

bool RemoteMirrorViewer::post_delayed(int ms, std::function<void()> fn) noexcept {
  try {
    return post_queue_->post_delayed(ms, std::move(fn));
  } catch (...) {
    return false;
  }
}

void RemoteMirrorViewer::apply_window_icon(const std::string& window) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(window_icon_path, ec)) return;
    // X11 window managers take icons as pixels, not Windows icon files: the
    // PNG rendering of the same icon, shipped beside it, becomes the default
    // icon photo of every toplevel.
    std::filesystem::path png = window_icon_path;
    png.replace_extension(".png");
    if (!std::filesystem::exists(png, ec)) return;
    static const char* kIconImage = "velquora_window_icon";
    // The photo is created once and reused by later calls for other windows.
    if (!app_.try_call({"image", "inuse", kIconImage})) {
      app_.call({"image", "create", "photo", kIconImage, "-file", png.string()});
    }
    app_.call({"wm", "iconphoto", window, "-default", kIconImage});
  } catch (...) {
    // The window keeps the toolkit's standard icon.
  }
}

// Stops timers and workers first, then releases control, waiting for the server to be told, and
// only then closes the stream and destroys the windows.
void RemoteMirrorViewer::on_close() {
  running = false;
  cancel_long_press_timer();
  stop_file_monitor();
  stop_keyboard_command_worker();
  release_control_access(/*notify_server=*/true, /*synchronous=*/true);
  std::shared_ptr<link::StreamResponse> resp;
  std::shared_ptr<link::PinnedSession> sess;
  {
    // The pointers are copied under the lock and closed outside it, so a slow close never holds
    // stream_mutex.
    std::lock_guard lock(stream_mutex);
    resp = response;
    sess = session;
  }
  if (resp) {
    try {
      resp->close();
    } catch (...) {
    }
  }
  if (sess) {
    try {
      sess->close();
    } catch (...) {
    }
  }
  // try_call tolerates a mirror window that the toolkit has already destroyed.
  if (mirror_window && app_.exists(*mirror_window)) app_.try_call({"destroy", *mirror_window});
  app_.call({"destroy", root});
}

std::string RemoteMirrorViewer::get_control_token() const {
  std::lock_guard lock(link_mutex);
  return control_token;
}

void RemoteMirrorViewer::set_control_token(const std::string& token) {
  std::lock_guard lock(link_mutex);
  control_token = token;
}

std::shared_ptr<stream::StreamReaderThread> RemoteMirrorViewer::current_stream_reader() const {
  std::lock_guard lock(stream_mutex);
  return thread;
}

// A null reader never counts as current, even while no reader is stored.
bool RemoteMirrorViewer::is_current_stream_reader(const stream::StreamReaderThread* reader) const {
  std::lock_guard lock(stream_mutex);
  return reader != nullptr && thread.get() == reader;
}

}  // namespace velquora
