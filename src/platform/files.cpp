/*
 * Implements files.h on POSIX calls; every failure goes through fail, which throws
 * std::system_error with errno, the operation and the path. write_file_atomically runs the pieces
 * in a fixed order: fresh file, full write, fsync, a names_file check, rename over path, close,
 * folder sync.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velquora::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void sync_folder(const fs::path& folder) noexcept {
  // A path with no folder part has an empty parent, which means the current folder. Errors are
  // ignored here because the data is already synced.
  const Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

bool names_file(const fs::path& path, int fd) {
  struct stat opened {
  }, named{};
  // lstat does not follow a link at path, so a link gets its own inode and compares unequal.
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(opened, named);
}

Fd create_fresh_file(const fs::path& path, mode_t mode) {
  // ENOENT only means nothing was there to remove.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(errno, "Could not remove the old", path);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) fail(errno, "Could not create", path);
  return fd;
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "Could not write", path);
    }
    // A short write drops the bytes written and loops: 10 bytes with 4 written leaves 6 for the
    // next call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_file(int fd, const fs::path& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) fail(errno, "Could not write", path);
  }
}

std::size_t file_name_limit(const fs::path& folder) noexcept {
  constexpr std::size_t kUsualLimit = 255;
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : kUsualLimit;
}

void write_file_atomically(const fs::path& path, std::string_view bytes, const fs::path& temp_name) {
  // A name with a folder part differs from its filename ("a/b" gives "b"); "." and ".." equal
  // their own filename, so they are checked apart.
  if (temp_name.empty() || temp_name != temp_name.filename() || temp_name == "." || temp_name == "..")
    throw std::invalid_argument("not a plain file name: " + temp_name.string());
  const fs::path folder = path.parent_path();
  const fs::path temporary = folder / temp_name;

  Fd fd = create_fresh_file(temporary);
  try {
    write_all(fd.get(), bytes, temporary);
    // On the disk before it replaces the old file, so a crash leaves one or
    // the other.
    sync_file(fd.get(), temporary);
    // Something else in its place by now would be renamed over path.
    if (!names_file(temporary, fd.get()))
      throw std::runtime_error("Could not write " + temporary.string() + ": it was replaced while being written");
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "Could not replace", path);
  } catch (...) {
    // Only the file this call wrote is removed, never one put in its place; nothing after the
    // rename throws, so this never runs then.
    if (names_file(temporary, fd.get())) ::unlink(temporary.c_str());
    throw;
  }
  fd.reset();
  sync_folder(folder);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // These errors mean the kernel or file system lacks RENAME_NOREPLACE; anything else is a real
  // failure.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    fail(errno, "Could not rename " + from.string() + " to", to);
  // A file system without the flag: a second hard link refuses to replace
  // as well; then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail(errno, "Could not rename " + from.string() + " to", to);
  }
  if (::unlink(from.c_str()) != 0) fail(errno, "Could not remove", from);
  return true;
}

}  // namespace velquora::platform
