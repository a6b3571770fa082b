#include "toolkit/post_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <vector>

namespace tk {

struct PostQueue::Delayed {
  PostQueue* queue = nullptr;
  Tcl_TimerToken token = nullptr;
  std::function<void()> fn;
};

namespace {

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "posted work failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "posted work failed\n");
  }
}

}  // namespace

PostQueue::PostQueue(Tcl_Interp* /*interp*/) : event_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
  Tcl_CreateFileHandler(event_fd_, TCL_READABLE, &PostQueue::on_readable, this);
}

PostQueue::~PostQueue() {
  close();
  // Whoever could still post held a reference to this object: none is left.
  ::close(event_fd_);
}

bool PostQueue::post(std::function<void()> fn) {
  return post_delayed(0, std::move(fn));
}

bool PostQueue::post_delayed(int ms, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;  // fn is released on this thread, outside the lock
    items_.push_back(Item{ms < 0 ? 0 : ms, std::move(fn)});
  }
  wake();
  return true;
}

void PostQueue::wake() {
  const uint64_t one = 1;
  // EAGAIN only happens when the counter is saturated, which still wakes.
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
}

void PostQueue::on_readable(ClientData cd, int /*mask*/) {
  static_cast<PostQueue*>(cd)->drain();
}

void PostQueue::on_timer(ClientData cd) {
  auto* d = static_cast<Delayed*>(cd);
  PostQueue* q = d->queue;
  std::function<void()> fn = std::move(d->fn);
  q->delayed_.erase(d);  // frees d
  run_guarded(fn);
}

void PostQueue::drain() {
  {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(event_fd_, &count, sizeof count);
  }
  // One item at a time: a posted callable may open a nested event loop (a
  // message box), and the nested drain must carry on with the next item.
  for (;;) {
    Item item;
    bool more = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.empty()) return;
      item = std::move(items_.front());
      items_.pop_front();
      more = !items_.empty();
    }
    // Items left behind need their own wake-up: this one may open a nested
    // event loop, where only a fresh fd event makes them run.
    if (more) wake();
    if (item.delay_ms == 0) {
      run_guarded(item.fn);
    } else {
      auto d = std::make_unique<Delayed>();
      d->queue = this;
      d->fn = std::move(item.fn);
      Delayed* raw = d.get();
      raw->token = Tcl_CreateTimerHandler(item.delay_ms, &PostQueue::on_timer, raw);
      delayed_.emplace(raw, std::move(d));
    }
  }
}

void PostQueue::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(items_);
  }
  // The descriptor stays open (see event_fd_); only the main loop stops
  // watching it.
  Tcl_DeleteFileHandler(event_fd_);
  for (auto& [raw, d] : delayed_) Tcl_DeleteTimerHandler(d->token);
  delayed_.clear();
}

bool PostQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t PostQueue::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace tk
