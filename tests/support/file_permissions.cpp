#include "file_permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velquora::testing {

namespace {

// Capabilities are per thread in Linux, and the raw calls (pid 0: this
// thread) change no other thread. Every capability named here is below 32,
// so only the first word of each set is touched.
struct CapabilitySets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

CapabilitySets read_sets() {
  CapabilitySets sets;
  if (::syscall(SYS_capget, &sets.header, sets.data) != 0)
    throw std::runtime_error(std::string("capget: ") + std::strerror(errno));
  return sets;
}

void write_effective(std::uint32_t effective_low) {
  CapabilitySets sets = read_sets();
  sets.data[0].effective = effective_low;
  if (::syscall(SYS_capset, &sets.header, sets.data) != 0)
    throw std::runtime_error(std::string("capset: ") + std::strerror(errno));
}

constexpr std::uint32_t kFilePermissionPowers =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

}  // namespace

FilePermissionsEnforced::FilePermissionsEnforced() : effective_low_(read_sets().data[0].effective) {
  if (effective_low_ & kFilePermissionPowers) write_effective(effective_low_ & ~kFilePermissionPowers);
}

FilePermissionsEnforced::~FilePermissionsEnforced() {
  // Raising the effective set again from the untouched permitted set needs
  // no power of its own.
  if (effective_low_ & kFilePermissionPowers) {
    try {
      write_effective(effective_low_);
    } catch (...) {
    }
  }
}

void run_with_file_permissions_enforced(const std::function<void()>& fn) {
  FilePermissionsEnforced enforced;
  fn();
}

}  // namespace velquora::testing
