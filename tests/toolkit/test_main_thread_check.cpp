// Built only where the toolkit layer checks its callers' thread: a call into
// Tcl/Tk from any thread but the main one must end the program at once,
// naming the call, rather than corrupt the interpreter now and then.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/post_queue.h"
#include "toolkit/tk.h"

namespace {

// Runs fn on a thread of its own and waits for it.
void on_worker(const std::function<void()>& fn) {
  std::thread worker(fn);
  worker.join();
}

struct OffThreadCall {
  const char* what;
  std::function<void(tk::App&)> call;
  const char* message;  // regular expression for the report
};

void PrintTo(const OffThreadCall& c, std::ostream* os) {
  *os << c.what;
}

// Re-running the binary for each death keeps the X connection and the
// interpreter out of a forked copy of a threaded process.
class MainThreadCheck : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

class OffThreadCallCheck : public ::testing::TestWithParam<OffThreadCall> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(OffThreadCallCheck, ToolkitCallFromAnotherThreadAborts) {
  const OffThreadCall& c = GetParam();
  EXPECT_DEATH(
      {
        tk::App app;
        on_worker([&] { c.call(app); });
      },
      c.message);
}

const OffThreadCall kOffThreadCalls[] = {
    {"command",
     [](tk::App& app) {
       app.call({"set", "::x", "1"});
     },
     "toolkit call App::call \\(set\\) from thread .*not the main thread"},
    {"variable", [](tk::App& app) { app.set_var("::x", tk::Obj("1")); },
     "toolkit call App::set_var \\(::x\\) from thread .*not the main thread"},
    {"timer", [](tk::App& app) { app.after(10, [] {}); }, "toolkit call App::after from thread .*not the main thread"},
    {"binding", [](tk::App& app) { app.bind(".", "<Key>", [](const tk::Event&) { return tk::Flow::go_on; }); },
     "toolkit call App::bind \\(<Key>\\) from thread .*not the main thread"},
    {"event_loop", [](tk::App& app) { app.run_until([] { return false; }, 10); },
     "toolkit call App::run_until from thread .*not the main thread"},
};

std::string call_name(const ::testing::TestParamInfo<OffThreadCall>& param_info) {
  return param_info.param.what;
}

INSTANTIATE_TEST_SUITE_P(Calls, OffThreadCallCheck, ::testing::ValuesIn(kOffThreadCalls), call_name);

// A photo handed to a worker whose copy outlives the main thread's deletes
// the image from that worker: the check catches the hand-over too.
TEST_F(MainThreadCheck, LastPhotoCopyReleasedOnAnotherThreadAborts) {
  EXPECT_DEATH(
      {
        tk::App app;
        tk::Photo photo = tk::Photo::blank(app, 4, 4);
        std::thread worker([p = std::move(photo)]() mutable { p = tk::Photo(); });
        worker.join();
      },
      "toolkit call Photo \\(last copy released\\) \\(image[0-9]+\\) from thread .*not the main thread");
}

// The check leaves the sanctioned paths alone: the same calls on the main
// thread, and posts from a worker, which run on the main thread.
TEST_F(MainThreadCheck, MainThreadCallsAndWorkerPostsPass) {
  tk::App app;
  app.call({"set", "::x", "1"});
  app.set_var("::y", tk::Obj("2"));
  bool ran = false;
  on_worker([&] {
    app.queue().post([&] {
      app.set_var("::x", tk::Obj("3"));
      ran = true;
    });
  });
  ASSERT_TRUE(app.run_until([&] { return ran; }, 5000));
  EXPECT_EQ(app.get_var("::x").str(), "3");
}

}  // namespace
