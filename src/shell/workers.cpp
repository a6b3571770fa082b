#include "shell/workers.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "link/tls_thread_state.h"

namespace velquora {

namespace {
// Linux keeps 16 bytes for a thread's name, the terminating NUL included.
constexpr std::size_t kThreadNameBytes = 15;
}  // namespace

struct WorkerGroup::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  int live = 0;

  void done() {
    std::lock_guard lock(mutex);
    --live;
    changed.notify_all();
  }
};

WorkerGroup::WorkerGroup() : state_(std::make_shared<State>()) {}

std::string_view thread_name_prefix(std::string_view name) noexcept {
  return name.substr(0, std::min(name.size(), kThreadNameBytes));
}

void WorkerGroup::start(std::string_view name, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->live;
  }
  // The thread holds the state, not the group: it may end after the group.
  auto body = [state = state_, thread_name = std::string(thread_name_prefix(name)), fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // what it captured goes before the worker counts as ended
    // So do its sessions and the TLS library's state for it, which the
    // thread's end would free only after the count.
    velquora::link::end_thread_use();
    state->done();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    state_->done();
    throw;
  }
}

bool WorkerGroup::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->live == 0; });
}

int WorkerGroup::live() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

}  // namespace velquora
