// The file monitor: polls the phone's transfer manifest while remote control
// is granted and runs each offered transfer.
#include <mutex>

#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::start_file_monitor() {
  if (file_monitor_stop) file_monitor_stop->set();
  file_monitor_stop = std::make_shared<Event>();
}

void RemoteMirrorViewer::stop_file_monitor() noexcept {
  try {
    if (file_monitor_stop) file_monitor_stop->set();
    std::lock_guard lock(file_transfer_cancel_mutex);
    if (file_transfer_cancel) file_transfer_cancel->set();
  } catch (...) {
  }
}

}  // namespace velquora
