// Program entry: platform set-up, the toolkit, the viewer, the event loop.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "link/tls_identity.h"
#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"
#include "toolkit/tk.h"

int main() {
  using namespace velquora;
  platform::set_app_user_model_id("Dorvanel.Velquora Desktop Viewer");
  platform::ensure_standard_handles();
  platform::set_toolkit_library_vars(platform::program_folder());
  link::init_process();
  try {
    // Neither object is ever destroyed: detached workers may still use them
    // until the process ends.
    auto* app = new tk::App();
    auto* viewer = new RemoteMirrorViewer(*app);
    (void)viewer;
    app->main_loop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    return 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
