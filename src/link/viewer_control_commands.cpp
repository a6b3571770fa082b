// Control commands: one GET per command on a short-lived worker.
#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::send_control(const std::string& /*path*/) {}

}  // namespace velquora
