/*
 * TempDir and ScopedEnv are scope guards for a temporary folder and an environment variable.
 * TkTest owns one tk::App per test and drives its event loop. ViewerTest builds a
 * RemoteMirrorViewer on that app, with APPDATA pointed at a fresh TempDir. Teardown runs in
 * reverse: the viewer, then the app, then the environment and the folder.
 */
#include "viewer_fixture.h"

#include <cstdlib>
#include <thread>

#include "time_scale.h"

namespace velquora::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velquora-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder, which is why tmpl is edited
  // through data() before it becomes path_.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made parts read-only.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // Adding owner rwx to every entry lets remove_all enter and delete them; errors go into ec, so
    // the destructor never throws.
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Remembers whether the variable existed at all, so the destructor can tell restoring an empty
  // value apart from unsetting it.
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

void TkTest::SetUp() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "GUI tests need an X display (run them through tools/run-tests.sh)";
  app = std::make_unique<tk::App>();
}

void TkTest::TearDown() {
  app.reset();
}

void TkTest::pump(int ms) {
  app->run_until([] { return false; }, ms);
}

bool TkTest::wait_for(const std::function<bool()>& pred, int timeout_ms) {
  // A limit on waiting for something that must happen, not on how fast.
  return app->run_until(pred, static_cast<int>(timeout_ms * sanitizer_time_scale()));
}

namespace {

// Looks for the message box every 50 ms and presses the button once found.
// Copies itself into each retry, so no callback refers to itself.
struct BoxAnswer {
  tk::App* a;
  std::string button;
  std::shared_ptr<std::string> title, message;
  std::shared_ptr<int> count;
  // Each call checks once for the dialog's button. When it finds the button, it records the title,
  // the message when that can be read, and the count, then presses the button. Otherwise it
  // schedules itself 50 ms later with one try fewer.
  void operator()(int tries_left) const {
    const std::string dlg = ".__tk__messagebox";
    if (a->exists(dlg + "." + button)) {
      *title = a->call_str({"wm", "title", dlg});
      try {
        *message = a->call_str({dlg + ".msg", "cget", "-text"});
      } catch (...) {
      }
      ++*count;
      a->call({dlg + "." + button, "invoke"});
      return;
    }
    if (tries_left > 0) {
      BoxAnswer next = *this;
      a->after(50, [next, tries_left] { next(tries_left - 1); });
    }
  }
};

}  // namespace

void TkTest::answer_message_box_later(const std::string& button, int delay_ms) {
  BoxAnswer answer{app.get(), button, answered_title_, answered_message_, boxes_answered_};
  // 200 tries 50 ms apart give the box about ten seconds to appear after delay_ms.
  app->after(delay_ms, [answer] { answer(200); });
}

void ViewerTest::SetUp() {
  TkTest::SetUp();
  if (HasFatalFailure()) return;
  appdata = std::make_unique<TempDir>();
  appdata_env = std::make_unique<ScopedEnv>("APPDATA", appdata->path().c_str());
  viewer = std::make_unique<RemoteMirrorViewer>(*app);
}

void ViewerTest::TearDown() {
  viewer.reset();
  TkTest::TearDown();
  appdata_env.reset();
  appdata.reset();
}

bool ViewerTest::wait_for_status(const std::string& text, int timeout_ms) {
  return wait_for([&] { return status() == text; }, timeout_ms);
}

}  // namespace velquora::testing
