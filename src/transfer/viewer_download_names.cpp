// Download names and sizes, and the Open Download Folder button.
#include <exception>
#include <system_error>

#include "platform/platform.h"
#include "shell/remote_mirror_viewer.h"
#include "transfer/download_names.h"

namespace velquora {

std::string RemoteMirrorViewer::sanitize_windows_filename(std::optional<std::string_view> name) {
  return transfer::sanitize_windows_filename(name);
}

std::filesystem::path RemoteMirrorViewer::make_duplicate_safe_path(std::optional<std::string_view> name) const {
  return transfer::make_duplicate_safe_path(download_dir, name);
}

std::string RemoteMirrorViewer::format_bytes(double value) {
  return transfer::format_bytes(value);
}

void RemoteMirrorViewer::open_download_folder() {
  try {
    std::error_code ec;
    std::filesystem::create_directories(download_dir, ec);
    if (ec) {
      set_status("Unable to open download folder: " + ec.message());
      return;
    }
    // Without a desktop folder opener the status names the folder instead.
    if (!platform::open_folder(download_dir)) set_status("Download folder: " + download_dir.string());
  } catch (const std::exception& e) {
    set_status(std::string("Unable to open download folder: ") + e.what());
  }
}

}  // namespace velquora
