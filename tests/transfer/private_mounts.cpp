/*
 * Puts the test process into a mount namespace of its own and mounts tmpfs file systems there. A
 * namespace-scope initializer calls private_mounts_problem before main, and its static runs
 * enter_private_mount_namespace once and keeps the error text, which is empty on success.
 * ScratchMount refuses to mount unless that text is empty, remounts read-only on request and
 * detaches the mount on destruction.
 */
#include "private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/fd.h"

namespace velquora::testing {

namespace {

// Repeated on the read-only remount, which sets the flags anew.
constexpr unsigned long kMountFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

std::string failure(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// A short write counts as failure.
bool write_proc_file(const char* path, std::string_view text) {
  const platform::Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Only EPERM leads to the user namespace. setgroups must read deny before an unprivileged process
// may write gid_map, hence that order.
std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return failure("unshare(CLONE_NEWNS)", errno);
    // Not allowed to mount here: a user namespace of our own grants it, with
    // this user's ids mapped to themselves.
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)", errno);
    if (!write_proc_file("/proc/self/setgroups", "deny") ||
        !write_proc_file("/proc/self/uid_map", uid + " " + uid + " 1") ||
        !write_proc_file("/proc/self/gid_map", gid + " " + gid + " 1"))
      return failure("mapping the user's ids", errno);
  }
  // Nothing mounted from now on reaches the rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failure("making the mounts private", errno);
  return {};
}

// Reads errno here, so nothing may run between the failed call and this one.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& folder) {
  throw std::system_error(errno, std::generic_category(), what + " " + folder.string());
}

}  // namespace

const std::string& private_mounts_problem() {
  static const std::string problem = enter_private_mount_namespace();
  return problem;
}

namespace {
// Before main: unshare refuses a process with more than one thread.
[[maybe_unused]] const bool entered_before_main = private_mounts_problem().empty();
}  // namespace

ScratchMount::ScratchMount(std::filesystem::path folder, const std::string& options) : folder_(std::move(folder)) {
  if (!private_mounts_problem().empty())
    throw std::runtime_error("no mount namespace of our own: " + private_mounts_problem());
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", kMountFlags, options.c_str()) != 0)
    fail("cannot mount a tmpfs on", folder_);
}

// MNT_DETACH lets the unmount go through while files inside are still open; the result is ignored.
ScratchMount::~ScratchMount() {
  ::umount2(folder_.c_str(), MNT_DETACH);
}

// The contents stay, and later writes fail with EROFS.
void ScratchMount::make_read_only() {
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | kMountFlags, nullptr) != 0)
    fail("cannot make read-only", folder_);
}

}  // namespace velquora::testing
