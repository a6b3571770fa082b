// Small file systems of a test's own: a tmpfs that fills up at a given size
// or turns read-only, for the failures that only a real file system gives
// (ENOSPC, EROFS), also when the test runs as root.
//
// The test program enters a mount namespace of its own before main, while it
// still has one thread (a user namespace as well when it may not mount
// otherwise), so nothing mounted here is seen outside the process.
#pragma once

#include <filesystem>
#include <string>

namespace velquora::testing {

// Empty when the process has its own mount namespace; otherwise why not.
const std::string& private_mounts_problem();

// A tmpfs on folder (which must exist) for the object's lifetime, detached
// at the end. Failures throw std::system_error.
class ScratchMount {
 public:
  // options as for mount(8), "size=64k" for a file system that is full
  // after 64 KiB.
  ScratchMount(std::filesystem::path folder, const std::string& options);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  void make_read_only();

 private:
  std::filesystem::path folder_;
};

}  // namespace velquora::testing
