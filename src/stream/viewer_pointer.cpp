// Pointer gestures over the mirror's picture: tap, swipe and long press.
#include "shell/remote_mirror_viewer.h"

namespace velquora {

tk::Flow RemoteMirrorViewer::on_mouse_down(const tk::Event& /*event*/) { return tk::Flow::go_on; }
tk::Flow RemoteMirrorViewer::on_mouse_drag(const tk::Event& /*event*/) { return tk::Flow::go_on; }
tk::Flow RemoteMirrorViewer::on_mouse_up_global(const tk::Event& /*event*/) {
  // No gesture can be in progress yet: a release is a no-op.
  return tk::Flow::go_on;
}

void RemoteMirrorViewer::cancel_long_press_timer() noexcept {
  try {
    if (long_press_after_id) app_.cancel(*long_press_after_id);
  } catch (...) {
  }
  long_press_after_id.reset();
}

}  // namespace velquora
