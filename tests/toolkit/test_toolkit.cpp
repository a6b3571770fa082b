// The toolkit layer against the real Tk.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "toolkit/post_queue.h"
#include "toolkit/tk.h"
#include "viewer_fixture.h"

using velquora::testing::TkTest;

// Outside text is data, never a script: the canary command must not run.
TEST_F(TkTest, TextWithTclSyntaxStaysLiteral) {
  bool ran = false;
  std::string canary = app->create_command("canary", [&](const std::vector<tk::Obj>&) {
    ran = true;
    return tk::Obj();
  });
  const std::vector<std::string> texts = {
      "[" + canary + "] {x} $y \\", "[exit] {x} $y \\",        "\"; " + canary + "; #",
      "}{ unbalanced [ " + canary,  "tab\there\nnewline % %W",
  };
  app->call({"label", ".l"});
  tk::TextVar var(*app, "::test_var", "");
  app->call({".l", "configure", "-textvariable", "::test_var"});
  for (const auto& t : texts) {
    var.set(t);
    EXPECT_EQ(var.get(), t);
    EXPECT_EQ(app->call_str({".l", "cget", "-text"}), t);
    app->call({"wm", "title", ".", t});
    EXPECT_EQ(app->call_str({"wm", "title", "."}), t);
  }
  app->update_idletasks();
  EXPECT_FALSE(ran);
}

TEST_F(TkTest, TextRoundTripsThroughTclEncoding) {
  const std::vector<std::string> texts = {
      std::string("nul\0inside", 10),
      "\xEF\xBC\x91\xEF\xBC\x92",          // full-width digits
      "\xF0\x9F\x98\x80 outside the BMP",  // U+1F600
      "",
  };
  tk::TextVar var(*app, "::round_trip", "");
  for (const auto& t : texts) {
    var.set(t);
    EXPECT_EQ(var.get(), t);
  }
}

TEST_F(TkTest, WriteTraceRunsOnEveryWrite) {
  tk::TextVar var(*app, "::traced", "");
  int writes = 0;
  var.trace_write([&] { ++writes; });
  var.set("a");
  var.set("a");
  app->call({"entry", ".e", "-textvariable", "::traced"});
  app->call({".e", "insert", "end", "b"});
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(var.get(), "ab");
}

TEST_F(TkTest, ConsumingHandlerStopsLaterBindingTags) {
  app->call({"frame", ".f", "-width", 50, "-height", 50});
  app->call({"pack", ".f"});
  app->call({"update"});
  app->call({"focus", "-force", ".f"});
  app->call({"update"});
  std::vector<std::string> seen;
  bool consume = false;
  app->bind(".f", "<Key-a>", [&](const tk::Event& e) {
    seen.push_back("widget:" + e.keysym);
    return consume ? tk::Flow::consume : tk::Flow::go_on;
  });
  app->bind(".", "<Key-a>", [&](const tk::Event&) {
    seen.push_back("toplevel");
    return tk::Flow::go_on;
  });
  app->call({"event", "generate", ".f", "<Key-a>", "-when", "now"});
  consume = true;
  app->call({"event", "generate", ".f", "<Key-a>", "-when", "now"});
  EXPECT_EQ(seen, (std::vector<std::string>{"widget:a", "toplevel", "widget:a"}));
}

// Every field of the event reaches the handler under its own name.
TEST_F(TkTest, HandlerSeesEachEventField) {
  app->call({"frame", ".f", "-width", 50, "-height", 50});
  app->call({"pack", ".f"});
  app->call({"update"});
  app->call({"focus", "-force", ".f"});
  app->call({"update"});
  std::vector<tk::Event> seen;
  for (const char* ev : {"<KeyPress>", "<ButtonPress-1>", "<FocusIn>"}) {
    app->bind(".f", ev, [&](const tk::Event& e) {
      seen.push_back(e);
      return tk::Flow::go_on;
    });
  }
  app->call(
      {"event", "generate", ".f", "<KeyPress>", "-keysym", "space", "-x", 3, "-y", 4, "-state", 16, "-when", "now"});
  app->call({"event", "generate", ".f", "<ButtonPress-1>", "-x", 7, "-y", 8, "-when", "now"});
  app->call({"event", "generate", ".f", "<FocusIn>", "-detail", "NotifyAncestor", "-when", "now"});
  ASSERT_EQ(seen.size(), 3u);
  const int root_x = app->call_int({"winfo", "rootx", ".f"});
  const int root_y = app->call_int({"winfo", "rooty", ".f"});
  const tk::Event& key = seen[0];
  EXPECT_EQ(key.widget, ".f");
  EXPECT_EQ(key.type, "2") << "%T is X's numeric event type";
  EXPECT_EQ(key.keysym, "space");
  EXPECT_EQ(key.keysym_num, 0x20);
  EXPECT_EQ(key.char_text, " ");
  EXPECT_NE(key.keycode, 0);
  EXPECT_EQ(key.state, 16);
  EXPECT_EQ(std::make_pair(key.x, key.y), std::make_pair(3, 4));
  EXPECT_EQ(std::make_pair(key.x_root, key.y_root), std::make_pair(root_x + 3, root_y + 4));
  EXPECT_EQ(seen[1].type, "4");
  EXPECT_EQ(std::make_pair(seen[1].x, seen[1].y), std::make_pair(7, 8));
  EXPECT_EQ(seen[1].keysym_num, 0) << "a field that does not apply reads 0";
  EXPECT_EQ(seen[2].type, "9");
  EXPECT_EQ(seen[2].detail, "NotifyAncestor");
}

TEST_F(TkTest, ReplacingABindingRunsOnlyTheNewHandler) {
  app->call({"frame", ".f", "-width", 20, "-height", 20});
  app->call({"pack", ".f"});
  app->call({"update"});
  int first = 0, second = 0;
  app->bind(".f", "<<Poke>>", [&](const tk::Event&) { return ++first, tk::Flow::go_on; });
  app->bind(".f", "<<Poke>>", [&](const tk::Event&) { return ++second, tk::Flow::go_on; });
  app->call({"event", "generate", ".f", "<<Poke>>", "-when", "now"});
  app->bind(
      ".f", "<<Poke>>", [&](const tk::Event&) { return ++second, tk::Flow::go_on; }, /*add=*/true);
  app->call({"event", "generate", ".f", "<<Poke>>", "-when", "now"});
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 3);
}

// A close box that destroys its own window: its handler's command must
// outlive the call, and is gone once the event loop is idle.
TEST_F(TkTest, HandlersOfAGoneWindowAreForgottenSafely) {
  app->call({"toplevel", ".w"});
  app->call({"frame", ".w.f"});
  int closed = 0;
  app->bind(".w.f", "<<Poke>>", [&](const tk::Event&) { return tk::Flow::go_on; });
  app->bind(
      ".w", "<<Poke>>", [&](const tk::Event&) { return tk::Flow::go_on; }, /*add=*/true);
  const std::string bound = app->call_str({"bind", ".w.f", "<<Poke>>"});
  const std::string cmd = bound.substr(0, bound.find(' '));
  std::string added = app->call_str({"bind", ".w", "<<Poke>>"});
  added = added.substr(added.find_first_not_of("+\n "));
  added = added.substr(0, added.find(' '));
  ASSERT_FALSE(added.empty());
  ASSERT_EQ(app->call_str({"info", "commands", added}), added);
  app->protocol(".w", "WM_DELETE_WINDOW", [&] {
    app->call({"destroy", ".w"});
    app->forget_handlers(".w");
    ++closed;  // the callable (and its captures) must still be alive here
  });
  // Run the script the window manager's close request would run.
  const std::string script = app->call_str({"wm", "protocol", ".w", "WM_DELETE_WINDOW"});
  app->call({"eval", script});
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(app->exists(".w"));
  EXPECT_EQ(app->call_str({"info", "commands", cmd}), cmd) << "deleted while it could be running";
  app->update_idletasks();
  EXPECT_EQ(app->call_str({"info", "commands", cmd}), "") << "left behind";
  EXPECT_EQ(app->call_str({"info", "commands", added}), "") << "added binding left behind";
}

TEST_F(TkTest, TimersFireOnceAndCancelledOnesNever) {
  int fired = 0, cancelled = 0, idle = 0;
  app->after(20, [&] { ++fired; });
  std::string id = app->after(20, [&] { ++cancelled; });
  app->cancel(id);
  app->cancel(id);  // a second cancel is harmless
  std::string idle_id = app->after_idle([&] { ++idle; });
  // The first turn of the event loop can take longer than the timers' delay
  // (fonts, window mapping; much longer under sanitizers).
  ASSERT_TRUE(wait_for([&] { return fired == 1 && idle == 1; }));
  pump(100);
  app->cancel(idle_id);  // already fired
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);
  EXPECT_EQ(idle, 1);
}

// Posts from many threads run in the order they entered the queue.
TEST_F(TkTest, PostsRunInPostingOrderAcrossThreads) {
  std::mutex order_mutex;
  long next = 0;
  std::vector<long> ran;
  auto& q = app->queue();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        std::lock_guard lock(order_mutex);
        long seq = next++;
        q.post([&ran, seq] { ran.push_back(seq); });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(wait_for([&] { return ran.size() == 2000; }));
  for (size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<long>(i));
}

TEST_F(TkTest, DelayedPostWaitsItsDelay) {
  auto& q = app->queue();
  std::vector<std::string> ran;
  auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration delayed_at{};
  std::thread([&] {
    q.post_delayed(150, [&] {
      ran.push_back("delayed");
      delayed_at = std::chrono::steady_clock::now() - t0;
    });
    q.post([&] { ran.push_back("now"); });
  }).join();
  ASSERT_TRUE(wait_for([&] { return ran.size() == 2; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "delayed"}));
  EXPECT_GE(delayed_at, std::chrono::milliseconds(140));
}

// A posted callable that opens a message box must not stall the queue.
TEST_F(TkTest, PostsRunInsideNestedEventLoops) {
  auto& q = app->queue();
  std::string answer;
  q.post([&] { answer = app->message_box("ok", "info", "Nested", "waiting"); });
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    q.post([&] { app->call({".__tk__messagebox.ok", "invoke"}); });
  }).join();
  ASSERT_TRUE(wait_for([&] { return !answer.empty(); }));
  EXPECT_EQ(answer, "ok");
}

TEST_F(TkTest, PostAfterTheToolkitIsGoneIsDropped) {
  std::shared_ptr<tk::PostQueue> q = app->shared_queue();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  q->post([token] { ++*token; });  // pending when the toolkit goes
  token.reset();
  app.reset();
  EXPECT_TRUE(watch.expired()) << "closing the queue must release what pending posts captured";
  EXPECT_FALSE(q->post([] {}));
  std::thread([&] { EXPECT_FALSE(q->post_delayed(10, [] {})); }).join();
  app = std::make_unique<tk::App>();  // for TearDown
}

// Workers keep posting while the main thread closes the queue. A poster that
// passed the closed check just before close() still writes its wake-up; that
// write must never land in a descriptor opened after close() under the
// number the queue used (ThreadSanitizer also sees the two threads meet).
TEST_F(TkTest, PostingWhileTheQueueClosesTouchesNoReusedDescriptor) {
  for (int round = 0; round < 150; ++round) {
    auto q = std::make_unique<tk::PostQueue>(app->interp());
    std::atomic<int> started{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 6; ++t) {
      posters.emplace_back([&] {
        ++started;
        while (q->post([] {})) {
        }
      });
    }
    while (started < 6) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(20 * (round % 5)));
    q->close();
    // eventfd takes the lowest free number: the queue's own, had close()
    // given it up.
    const int probe = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(probe, 0);
    for (auto& th : posters) th.join();
    uint64_t count = 0;
    const ssize_t n = ::read(probe, &count, sizeof count);
    ::close(probe);
    ASSERT_EQ(n, -1) << "a wake-up reached a reused descriptor in round " << round;
    EXPECT_FALSE(q->post([] {}));
    EXPECT_EQ(q->pending(), 0u);
  }
}

TEST_F(TkTest, DestroyingTheRootWindowDropsPendingAndLaterPosts) {
  auto& q = app->queue();
  int ran = 0;
  q.post([&] { ++ran; });
  app->call({"destroy", "."});
  EXPECT_FALSE(q.post([&] { ++ran; }));
  pump(50);
  EXPECT_EQ(ran, 0);
}

// Posting threads never allocate through Tcl, so thousands of short-lived
// threads leave no per-thread caches behind. Not under AddressSanitizer: it
// keeps per-thread allocator state of its own, so resident memory says
// nothing there.
#if !defined(__SANITIZE_ADDRESS__)
namespace {

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

TEST_F(TkTest, ShortLivedPostingThreadsLeaveMemoryFlat) {
  auto& q = app->queue();
  std::atomic<int> done{0};
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::thread([&] { q.post([&] { ++done; }); }).join();
    }
  };
  burst(300);
  ASSERT_TRUE(wait_for([&] { return done == 300; }));
  const long before = resident_kb();
  burst(3000);
  ASSERT_TRUE(wait_for([&] { return done == 3300; }));
  const long growth = resident_kb() - before;
  EXPECT_LT(growth, 4 * 1024) << "resident memory grew by " << growth << " KB";
}
#endif

TEST_F(TkTest, PhotoHoldsPixelsAndIsDeletedWithItsLastCopy) {
  std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  std::string name;
  {
    tk::Photo p = tk::Photo::from_rgb(*app, rgb.data(), 2, 2);
    name = p.name();
    EXPECT_EQ(app->call_int({"image", "width", name}), 2);
    EXPECT_EQ(app->call_str({name, "get", 1, 1}), "10 20 30");
    EXPECT_EQ(app->call_str({name, "get", 1, 0}), "0 255 0");
    tk::Photo copy = p;
    const std::vector<unsigned char> blue(12, 0);
    EXPECT_FALSE(copy.put_rgb(blue.data(), 2, 1)) << "another size must not be written";
    std::vector<unsigned char> next = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_TRUE(copy.put_rgb(next.data(), 2, 2));
    EXPECT_EQ(app->call_str({name, "get", 1, 1}), "10 11 12");
  }
  tk::Obj names = app->call({"image", "names"});
  EXPECT_EQ(names.str().find(name), std::string::npos);
}

// A label whose text outgrows what its window may hold makes Tk ask the X
// server for a pixmap it refuses; the error must not end the process.
TEST_F(TkTest, WidgetXErrorDoesNotEndTheProcess) {
  const std::uint64_t before = tk::ignored_x_errors();
  app->call({"wm", "geometry", ".", "380x1000+40+40"});
  app->call({"frame", ".p"});
  app->call({"grid", ".p", "-sticky", "nsew"});
  app->call({"grid", "rowconfigure", ".", 0, "-weight", 1});
  app->call({"grid", "columnconfigure", ".", 0, "-weight", 1});
  app->call({"frame", ".p.s"});
  app->call({"grid", ".p.s", "-row", 5, "-sticky", "ew"});
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "abcdefghij ";
  app->call({"label", ".p.s.t", "-text", text, "-wraplength", 340, "-anchor", "w", "-justify", "left"});
  app->call({"pack", ".p.s.t", "-fill", "x"});
  app->call({"update"});
  app->call({"update", "idletasks"});
  EXPECT_GT(tk::ignored_x_errors(), before) << "the layout no longer provokes an X error: the test shows nothing";
  // The connection to the server still works.
  EXPECT_EQ(app->call({"winfo", "exists", ".p.s.t"}).str(), "1");
  app->call({"destroy", ".p"});
  app->call({"update"});
}
