// The one way the viewer starts a worker thread. Workers run detached:
// nothing joins them when the user stops a stream or a request. Each is
// counted until its function has returned, everything it captured is
// destroyed and its HTTPS sessions are closed, so the viewer's teardown can
// wait for the workers that still use it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace velquora {

class WorkerGroup {
 public:
  WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs fn on a new detached thread named name (cut to the 15 bytes the
  // platform allows). An exception that escapes fn ends only that worker.
  // Throws std::system_error when no thread can be made; the count is then
  // unchanged.
  void start(std::string_view name, std::function<void()> fn);

  // Blocks until no worker of this group runs or timeout passes; returns
  // whether none runs. Needs no event loop.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  int live() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The longest prefix of name that the platform takes as a thread name.
std::string_view thread_name_prefix(std::string_view name) noexcept;

}  // namespace velquora
