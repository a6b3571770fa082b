/*
 * Wraps the throwing file helpers as error codes and adds fsync for a file and a folder, so a
 * synced file can be moved into place and its new entry made durable.
 */
#include "platform/file_moves.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace velquora::platform {

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
  try {
    if (rename_no_replace(from, to)) return {};
    return std::make_error_code(std::errc::file_exists);
  } catch (const std::system_error& e) {
    // rename_no_replace failures keep their errno; anything else thrown becomes io_error.
    return e.code();
  } catch (...) {
    return std::make_error_code(std::errc::io_error);
  }
}

std::error_code sync_file(int fd) noexcept {
  // An interrupted fsync is retried.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) noexcept {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const std::error_code ec = sync_file(fd);
  ::close(fd);
  return ec;
}

}  // namespace velquora::platform
