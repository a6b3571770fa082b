// Download names and sizes, and the Open Download Folder button.
#include "shell/remote_mirror_viewer.h"

namespace velquora {

void RemoteMirrorViewer::open_download_folder() {}

}  // namespace velquora
