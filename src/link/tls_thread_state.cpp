#include "link/tls_thread_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "link/http_client.h"

namespace velquora::link {

struct TlsThreadState::Slots {
  mutable std::mutex mutex;
  std::unordered_map<std::thread::id, std::shared_ptr<PinnedSession>> by_thread;
};

namespace {

// Lives as long as its thread; on exit empties the thread's slot in every
// store that is still alive.
struct ThreadExitGuard {
  std::vector<std::weak_ptr<TlsThreadState::Slots>> stores;

  void remember(const std::shared_ptr<TlsThreadState::Slots>& slots) {
    std::erase_if(stores, [](const auto& w) { return w.expired(); });
    stores.push_back(slots);
  }

  ~ThreadExitGuard() { release(); }

  void release() noexcept {
    const auto me = std::this_thread::get_id();
    std::vector<std::weak_ptr<TlsThreadState::Slots>> taken;
    taken.swap(stores);
    for (const auto& weak : taken) {
      if (auto slots = weak.lock()) {
        std::shared_ptr<PinnedSession> dropped;
        {
          std::lock_guard lock(slots->mutex);
          if (auto it = slots->by_thread.find(me); it != slots->by_thread.end()) {
            dropped = std::move(it->second);
            slots->by_thread.erase(it);
          }
        }
        // dropped goes here, outside the lock: its connections close.
      }
    }
  }
};

thread_local ThreadExitGuard exit_guard;

}  // namespace

void end_thread_use() noexcept {
  exit_guard.release();
  OPENSSL_thread_stop();
}

TlsThreadState::TlsThreadState() : slots_(std::make_shared<Slots>()) {}
TlsThreadState::~TlsThreadState() = default;

std::shared_ptr<PinnedSession> TlsThreadState::session() const {
  std::lock_guard lock(slots_->mutex);
  const auto it = slots_->by_thread.find(std::this_thread::get_id());
  return it == slots_->by_thread.end() ? nullptr : it->second;
}

std::shared_ptr<PinnedSession> TlsThreadState::session_or_create(
    const std::function<std::shared_ptr<PinnedSession>()>& make) {
  if (auto existing = session()) return existing;
  // Only this thread writes its own slot, so building outside the lock is safe.
  std::shared_ptr<PinnedSession> made = make();
  if (!made) return nullptr;
  exit_guard.remember(slots_);
  std::lock_guard lock(slots_->mutex);
  slots_->by_thread[std::this_thread::get_id()] = made;
  return made;
}

std::size_t TlsThreadState::size() const {
  std::lock_guard lock(slots_->mutex);
  return slots_->by_thread.size();
}

}  // namespace velquora::link
