// The Control Token the simulated phone has issued: the one token that its
// state, command, input and file endpoints accept. Shared by every endpoint
// file, so a revoke on one is seen by all.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace velquora::sim {

class TokenBook {
 public:
  void issue(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  // From now on no token is current.
  void revoke() {
    std::lock_guard lock(mutex_);
    token_.clear();
  }
  bool is_current(std::string_view token) const {
    std::lock_guard lock(mutex_);
    return !token_.empty() && token == token_;
  }
  std::string current() const {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  mutable std::mutex mutex_;
  std::string token_;
};

}  // namespace velquora::sim
