// The program as a user starts it: exit status and start-up failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "viewer_fixture.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using velquora::testing::TempDir;

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  std::string stderr_path;
};

// Starts the viewer with the given DISPLAY (nullptr: none) and APPDATA, its
// standard error into err_path. Everything is prepared before the spawn: a
// child that allocates between fork and exec may hang (under ThreadSanitizer
// it does now and then).
Child spawn_viewer(const char* display, const std::string& appdata, const std::string& err_path) {
  Child c;
  c.stderr_path = err_path;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (kv.starts_with("DISPLAY=") || kv.starts_with("APPDATA=")) continue;
    env.push_back(kv);
  }
  if (display) env.push_back(std::string("DISPLAY=") + display);
  env.push_back("APPDATA=" + appdata);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string program = VELQUORA_VIEWER_PATH;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return c;
}

// Waits for the child; returns its exit status, or -1 on a time-out (the
// child is then killed).
int wait_exit(pid_t pid, int timeout_ms) {
  if (pid <= 0) return -2;  // never kill(-1): that is every process of the user
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds a top-level client window by its title (WM_NAME) below root.
Window find_window(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    std::string n = name;
    XFree(name);
    if (n == title) return w;
  }
  Window root_ret, parent_ret, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root_ret, &parent_ret, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) found = find_window(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

// What a window manager sends when the user clicks the close box.
void send_delete_window(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace

TEST(Program, WithoutADisplayStartUpFailsWithStatusOne) {
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "no display name"},
      {":4711", "couldn't connect to display"},
  };
  for (const auto& [display, message] : cases) {
    TempDir tmp;
    Child c = spawn_viewer(display, tmp.path().string(), (tmp.path() / "err.txt").string());
    EXPECT_EQ(wait_exit(c.pid, 10000), 1);
    EXPECT_NE(slurp(c.stderr_path).find(message), std::string::npos) << slurp(c.stderr_path);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "Dorvanel"));
  }
}

TEST(Program, ClosingTheControllerEndsWithStatusZero) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "needs an X display";
  TempDir tmp;
  Child c = spawn_viewer(display, tmp.path().string(), (tmp.path() / "err.txt").string());
  Display* d = XOpenDisplay(display);
  ASSERT_NE(d, nullptr);
  Window controller = 0, mirror = 0;
  for (int i = 0; i < 200 && !(controller && mirror); ++i) {
    controller = find_window(d, DefaultRootWindow(d), "Velquora Desktop Viewer");
    mirror = find_window(d, DefaultRootWindow(d), "Velquora - Android Screen");
    if (!(controller && mirror)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(controller && mirror) << "the viewer's two windows did not appear";
  // Closing the mirror alone does not end the program.
  send_delete_window(d, mirror);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int status = 0;
  EXPECT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << "the program ended with the mirror window";
  send_delete_window(d, controller);
  EXPECT_EQ(wait_exit(c.pid, 10000), 0) << slurp(c.stderr_path);
  XCloseDisplay(d);
}
