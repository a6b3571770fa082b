// The one hand-over from any thread to the main thread.
//
// Workers push callables into a mutex-guarded deque and poke an eventfd; the
// main thread's Tcl notifier sees the fd become readable and drains the deque
// in order. Posting threads never call into Tcl (a foreign thread that
// allocates through Tcl leaks its per-thread cache unless it finalizes).
#pragma once

#include <tcl.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tk {

class PostQueue {
 public:
  explicit PostQueue(Tcl_Interp* interp);
  ~PostQueue();
  PostQueue(const PostQueue&) = delete;
  PostQueue& operator=(const PostQueue&) = delete;

  // Any thread. Runs fn on the main thread after everything posted before it.
  // Returns false (and drops fn) once the queue is closed.
  bool post(std::function<void()> fn);
  // Any thread. Runs fn on the main thread no sooner than ms after the main
  // thread took it from the queue.
  bool post_delayed(int ms, std::function<void()> fn);

  // Main thread. Drops everything pending and refuses later posts.
  void close();
  bool closed() const;

  // Main thread: runs whatever is queued now (also called by the fd handler).
  void drain();

  std::size_t pending() const;

 private:
  struct Item {
    int delay_ms;
    std::function<void()> fn;
  };
  struct Delayed;
  static void on_readable(ClientData cd, int mask);
  static void on_timer(ClientData cd);
  void wake();

  mutable std::mutex mutex_;
  std::deque<Item> items_;
  bool closed_ = false;
  // Open for the whole life of the object, closed only by the destructor: a
  // poster that passed the closed check just before close() must still write
  // into this counter, never into a descriptor number reused meanwhile.
  const int event_fd_;
  // Delayed posts waiting on their Tcl timer, owned here so close() frees them.
  std::map<Delayed*, std::unique_ptr<Delayed>> delayed_;
};

}  // namespace tk
