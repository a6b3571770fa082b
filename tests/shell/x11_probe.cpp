/*
 * Gives tests the X server's view of Tk toplevels, a way to run outside programs, and an X display
 * of their own. X11Probe asks Tk for a toplevel's window id, then climbs the X window tree with
 * XQueryTree until it reaches a window that carries WM_CLASS; wm_class reads that hint and
 * client_window_hex prints the window's id. run spawns a program without a shell and polls it
 * against a ten-second deadline. BareDisplay starts Xvfb, reads the display number that Xvfb
 * writes into a pipe, and points DISPLAY at it; the destructor stops Xvfb and restores the earlier
 * DISPLAY.
 */
#include "x11_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Passed to every spawn, so children get the current environment, including a DISPLAY that
// BareDisplay has set.
extern char** environ;

namespace probe {

namespace {

// Every X call in this file goes through the connection that Tk itself draws with.
Display* display_of(tk::App& app) {
  return Tk_Display(Tk_MainWindow(app.interp()));
}

}  // namespace

unsigned long X11Probe::client_window(const std::string& toplevel) {
  // Pending idle work is flushed first, so the toplevel's windows exist on the server before they
  // are queried.
  app_.update_idletasks();
  Display* d = display_of(app_);
  // Tk puts each toplevel inside a wrapper window of its own, which is what
  // the window manager manages: walk up to the first window with WM_CLASS.
  Window w = std::stoul(app_.call_str({"winfo", "id", toplevel}), nullptr, 16);
  // At most four levels are tried. A w of zero, which is set once the parent is the root, also
  // ends the walk and leads to the throw.
  for (int depth = 0; depth < 4 && w; ++depth) {
    XClassHint hint{};
    // XGetClassHint allocates both strings, so they are freed here even though only the window is
    // wanted.
    if (XGetClassHint(d, w, &hint)) {
      XFree(hint.res_name);
      XFree(hint.res_class);
      return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    // A failed XQueryTree also ends the walk.
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    // Reaching the root means no window above carries WM_CLASS.
    w = parent == root ? 0 : parent;
  }
  throw std::runtime_error("no window with WM_CLASS above " + toplevel);
}

WmClass X11Probe::wm_class(const std::string& toplevel) {
  Display* d = display_of(app_);
  XClassHint hint{};
  // client_window throws rather than return zero, so an empty pair comes back only if this second
  // read fails.
  if (!XGetClassHint(d, client_window(toplevel), &hint)) return {};
  // Null strings become empty ones. The copies are made before XFree releases the originals.
  WmClass out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  XFree(hint.res_name);
  XFree(hint.res_class);
  return out;
}

std::string X11Probe::client_window_hex(const std::string& toplevel) {
  char buf[32];
  // For example, window 44040199 prints as "0x2a00007". 32 bytes hold "0x" plus all 16 digits of a
  // 64-bit value.
  std::snprintf(buf, sizeof buf, "0x%lx", client_window(toplevel));
  return buf;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers stay valid because argv outlives the spawn. posix_spawnp takes char* only by its
  // signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // The child is polled every 5 ms. Past ten seconds it is killed and reaped, so no zombie is
  // left.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal also gives -1, the same as a timeout or a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

BareDisplay::BareDisplay() {
  if (const char* old = std::getenv("DISPLAY")) {
    had_display_ = true;
    old_display_ = old;
  }
  int fds[2];
  // If the pipe cannot be made, ok() stays false and DISPLAY is left as it was. The dup2 copy at
  // descriptor 3 does not inherit O_CLOEXEC.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Xvfb picks a free display number and writes it to the -displayfd
  // descriptor, which the child gets as descriptor 3.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Bytes are read one at a time until a newline, end of file, a failed read, or ten seconds
  // without data. For example, "12\n" gives the name ":12".
  while (poll(&p, 1, 10000) > 0) {
    char c = 0;
    if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // An empty number leaves ok() false and DISPLAY unchanged. Xvfb, if it started, is still stopped
  // by the destructor because pid_ is set.
  if (number.empty()) return;
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
}

// SIGTERM followed by a blocking wait reaps Xvfb before DISPLAY goes back to its saved value, or
// is removed when there was none.
BareDisplay::~BareDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (had_display_)
    setenv("DISPLAY", old_display_.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

}  // namespace probe
