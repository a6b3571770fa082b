// Stream session operations (the reader arrives with the live mirror).
#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::start() {
  if (running) {
    set_status("Status: Stream is already running.");
    return;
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
  std::lock_guard lock(stream_mutex);
  thread.reset();
}

void RemoteMirrorViewer::clear_screen() {
  current_photo = tk::Photo();
  last_display_box = DisplayBox{};
  if (label_video && app_.exists(*label_video)) {
    app_.call({*label_video, "configure", "-image", "", "-text", "Android screen will appear here", "-foreground",
               "#888888"});
  }
}

}  // namespace velquora
