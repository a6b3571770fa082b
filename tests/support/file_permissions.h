// Ordinary file permissions for code under test, also when the suite runs as
// root (as it does in CI), where they would otherwise stop nothing.
#pragma once

#include <cstdint>
#include <functional>

namespace velquora::testing {

// For its lifetime the calling thread gives up the powers that override or
// bypass file permission checks (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH,
// CAP_FOWNER): a file of mode 0 cannot be read, a folder of mode 0555 takes
// no new entry, even for root. Threads that the calling thread starts
// meanwhile inherit this; threads started earlier keep their powers. The
// powers come back when the object goes. For a user without them it changes
// nothing. Throws std::runtime_error when the powers cannot be given up.
class FilePermissionsEnforced {
 public:
  FilePermissionsEnforced();
  ~FilePermissionsEnforced();
  FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
  FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

 private:
  std::uint32_t effective_low_ = 0;  // the effective set it replaced
};

// Runs fn on the calling thread with file permissions enforced as above.
void run_with_file_permissions_enforced(const std::function<void()>& fn);

}  // namespace velquora::testing
