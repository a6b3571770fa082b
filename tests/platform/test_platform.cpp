// The platform layer (src/platform): folders, host name, standard handles,
// toolkit library variables, the key state for the Return rule and the file
// manager launch. Not a GUI test; the one X display case is skipped without
// $DISPLAY.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

// After GoogleTest: Xlib defines macros (None, Bool) that its headers use as names.
#include "platform/key_state.h"

namespace velquora::platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  // Saves the previous value first so the destructor can restore it; an old value that is present
  // but empty is kept as an empty string, which stays distinct from unset.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value) {
      // The final 1 lets setenv overwrite a value that is already there.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the value seen at construction, or unsets the variable when there was none; several
  // ScopedEnv objects on one name restore correctly only when destroyed in reverse order of
  // construction, as nested scopes ensure.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // Copying is deleted so that only one destructor restores the variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder, removed at the end of the scope.
class TempDir {
 public:
  // mkdtemp overwrites the trailing XXXXXX inside the string with a unique suffix and creates the
  // folder, so the buffer must be writable, which data() gives since C++17.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velquora-platform-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload reports a failed removal in ec instead of throwing filesystem_error
  // out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs body in a forked child and returns its exit status (the body's
// result), or -1 when the child did not exit normally. The body must not use
// gtest assertions; it returns 0 for success, a distinct number per failure.
int run_in_child(const std::function<int()>& body) {
  // fork copies the whole process, gtest state included, so the child must leave through _exit and
  // never return into the test runner.
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // 99 is what the parent sees when body throws, since the empty catch leaves rc unchanged.
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    // _exit skips atexit handlers, static destructors and stdio flushing, so the child neither
    // repeats the runner's output nor runs its cleanup a second time.
    _exit(rc);
  }
  int status = 0;
  // Retries only when a signal interrupted the wait; any other error gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal yields -1; exit codes keep only their low 8 bits, so body results
  // must lie in 0..255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The home folder from the user database, ignoring $HOME; empty when the lookup fails or pw_dir is
// null.
std::string passwd_home_of_user() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? std::string(pw->pw_dir) : std::string();
}

// A file that cannot be opened gives an empty string, as nothing is copied into ss.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks every 10 ms; the final check after the deadline still counts a file created during the
// last sleep.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

// ---------------------------------------------------------------- folders

TEST(AppDataFolder, UsesAppDataWhenSet) {
  ScopedEnv app_data("APPDATA", "/some/where/AppData/Roaming");
  EXPECT_EQ(app_data_folder(), fs::path("/some/where/AppData/Roaming"));
}

TEST(AppDataFolder, FallsBackToHomeWhenUnset) {
  ScopedEnv app_data("APPDATA", std::nullopt);
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(app_data_folder(), fs::path("/home/tester"));
}

// An empty APPDATA is treated like an unset one.
TEST(AppDataFolder, FallsBackToHomeWhenEmpty) {
  ScopedEnv app_data("APPDATA", "");
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(app_data_folder(), fs::path("/home/tester"));
}

// With APPDATA unset and HOME unset or empty, both lookups end at the user database entry.
TEST(AppDataFolder, HomeFromUserDatabaseWhenHomeUnsetOrEmpty) {
  ScopedEnv app_data("APPDATA", std::nullopt);
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(home_folder(), fs::path(passwd_home_of_user()));
    EXPECT_EQ(app_data_folder(), fs::path(passwd_home_of_user()));
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(app_data_folder(), fs::path(passwd_home_of_user()));
  }
}

// The trust file lies two folders below whatever app_data_folder yields, so both the APPDATA and
// the HOME source are checked.
TEST(TrustFilePath, ComposedUnderAppData) {
  {
    ScopedEnv app_data("APPDATA", "/data/roaming");
    EXPECT_EQ(trust_file_path(), fs::path("/data/roaming/Dorvanel/Velquora/trusted_tls_fingerprints.json"));
  }
  {
    ScopedEnv app_data("APPDATA", "");
    ScopedEnv home("HOME", "/home/tester");
    EXPECT_EQ(trust_file_path(), fs::path("/home/tester/Dorvanel/Velquora/trusted_tls_fingerprints.json"));
  }
}

// Computing the path must not create its parent folders as a side effect.
TEST(TrustFilePath, CreatesNothing) {
  TempDir dir;
  ScopedEnv app_data("APPDATA", dir.path().string());
  const fs::path file = trust_file_path();
  EXPECT_EQ(file.parent_path(), dir.path() / "Dorvanel" / "Velquora");
  EXPECT_FALSE(fs::exists(dir.path() / "Dorvanel"));
}

// /proc/self/exe is the kernel's link to the running binary; canonical resolves symlinks, so the
// expected folder is the binary's real location.
TEST(ProgramFolder, IsTheTestProgramsFolder) {
  const fs::path folder = program_folder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.is_absolute());
  EXPECT_EQ(folder, fs::canonical("/proc/self/exe").parent_path());
  EXPECT_TRUE(fs::exists(folder / "test_platform"));
}

TEST(DownloadFolder, UnderHome) {
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(download_folder(), fs::path("/home/tester/VelquoraDownload"));
  EXPECT_EQ(download_folder_text(), "/home/tester/VelquoraDownload");
}

TEST(DownloadFolder, CreatesNothing) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(download_folder(), dir.path() / "VelquoraDownload");
  EXPECT_FALSE(fs::exists(dir.path() / "VelquoraDownload"));
}

// ---------------------------------------------------------------- identity

TEST(HostName, MatchesGethostname) {
  // Passing one byte less than the buffer keeps a terminating zero even if gethostname truncates
  // without one.
  char buffer[256] = {};
  ASSERT_EQ(gethostname(buffer, sizeof buffer - 1), 0);
  EXPECT_EQ(host_name(), std::string(buffer));
  EXPECT_FALSE(host_name().empty());
}

TEST(AppUserModelId, NotAvailableOnLinux) {
  EXPECT_FALSE(set_app_user_model_id("Dorvanel.Velquora Desktop Viewer"));
}

// ---------------------------------------------------------------- standard handles

std::string fd_target(int fd) {
  char buffer[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating zero, so n bounds the string; on a closed descriptor it returns
  // -1 and the result is empty.
  const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int access_mode(int fd) {
  // O_ACCMODE strips flags such as O_APPEND or O_NONBLOCK, leaving just O_RDONLY, O_WRONLY or
  // O_RDWR.
  return fcntl(fd, F_GETFL) & O_ACCMODE;
}

TEST(EnsureStandardHandles, OpensClosedStdoutOnDevNull) {
  // Runs in a child because closing standard descriptors in the test runner would cut off its own
  // output.
  const int rc = run_in_child([] {
    close(1);
    // fcntl on a closed descriptor returns -1, confirming slot 1 is really empty before the call.
    if (fcntl(1, F_GETFD) != -1) return 1;
    // The result counts the descriptors it had to open, here one.
    if (ensure_standard_handles() != 1) return 2;
    if (fcntl(1, F_GETFD) == -1) return 3;
    if (write(1, "x", 1) != 1) return 4;
    if (fd_target(1) != "/dev/null") return 5;
    if (access_mode(1) != O_WRONLY) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(EnsureStandardHandles, OpensAllThreeWithTheirModes) {
  const int rc = run_in_child([] {
    close(0);
    close(1);
    close(2);
    // With all three closed the count is 3; stdin is opened read-only, stdout and stderr
    // write-only.
    if (ensure_standard_handles() != 3) return 1;
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd_target(fd) != "/dev/null") return 10 + fd;
    }
    if (access_mode(0) != O_RDONLY) return 20;
    if (access_mode(1) != O_WRONLY) return 21;
    if (access_mode(2) != O_WRONLY) return 22;
    char c = 0;
    // /dev/null reports end of file at once, so read returns 0.
    if (read(0, &c, 1) != 0) return 30;  // end of file at once
    if (write(2, "x", 1) != 1) return 31;
    // Descriptors opened later get numbers above 2.
    const int next = open("/dev/null", O_RDONLY);
    // open takes the lowest free number, so a result of 0..2 would mean a standard slot was left
    // empty.
    if (next <= 2) return 40;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(EnsureStandardHandles, OnlyTheMissingOne) {
  const int rc = run_in_child([] {
    // stdin and stderr on a pipe, stdout missing.
    int p[2];
    if (pipe(p) != 0) return 1;
    // dup2 returns the target number on success, so each comparison confirms the placement.
    if (dup2(p[0], 0) != 0 || dup2(p[1], 2) != 2) return 2;
    close(p[0]);
    close(p[1]);
    const std::string in_before = fd_target(0);
    const std::string err_before = fd_target(2);
    close(1);
    if (ensure_standard_handles() != 1) return 3;
    // The pipe ends on 0 and 2 keep their targets: descriptors already open are not reopened.
    if (fd_target(0) != in_before || fd_target(2) != err_before) return 4;
    if (fd_target(1) != "/dev/null") return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(EnsureStandardHandles, NothingWhenAllOpen) {
  const int rc = run_in_child([] {
    // Snapshots the targets so the call can be shown to change none of them.
    const std::string before[3] = {fd_target(0), fd_target(1), fd_target(2)};
    if (ensure_standard_handles() != 0) return 1;
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd_target(fd) != before[fd]) return 10 + fd;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------- toolkit library variables

TEST(ToolkitLibraryVars, LeftAloneWithoutFoldersBesideTheProgram) {
  TempDir dir;
  ScopedEnv tcl("TCL_LIBRARY", "/inherited/tcl8.6");
  ScopedEnv tk("TK_LIBRARY", "/inherited/tk8.6");
  // The folder has no tcl or tk subfolder, so false is expected and the inherited values must
  // stand.
  EXPECT_FALSE(set_toolkit_library_vars(dir.path()));
  EXPECT_STREQ(std::getenv("TCL_LIBRARY"), "/inherited/tcl8.6");
  EXPECT_STREQ(std::getenv("TK_LIBRARY"), "/inherited/tk8.6");
}

TEST(ToolkitLibraryVars, UnsetStaysUnsetWithoutFolders) {
  TempDir dir;
  ScopedEnv tcl("TCL_LIBRARY", std::nullopt);
  ScopedEnv tk("TK_LIBRARY", std::nullopt);
  EXPECT_FALSE(set_toolkit_library_vars(dir.path()));
  EXPECT_EQ(std::getenv("TCL_LIBRARY"), nullptr);
  EXPECT_EQ(std::getenv("TK_LIBRARY"), nullptr);
}

TEST(ToolkitLibraryVars, InheritedValuesReplacedByFoldersBesideTheProgram) {
  TempDir dir;
  fs::create_directory(dir.path() / "tcl");
  fs::create_directory(dir.path() / "tk");
  ScopedEnv tcl("TCL_LIBRARY", "/inherited/tcl8.6");
  ScopedEnv tk("TK_LIBRARY", "/inherited/tk8.6");
  EXPECT_TRUE(set_toolkit_library_vars(dir.path()));
  EXPECT_EQ(std::string(std::getenv("TCL_LIBRARY")), (dir.path() / "tcl").string());
  EXPECT_EQ(std::string(std::getenv("TK_LIBRARY")), (dir.path() / "tk").string());
}

// A plain file named tk does not count; the tcl folder alone is enough for true, and TK_LIBRARY
// keeps its inherited value.
TEST(ToolkitLibraryVars, EachFolderOnItsOwn) {
  TempDir dir;
  fs::create_directory(dir.path() / "tcl");
  std::ofstream(dir.path() / "tk") << "a file, not a folder";
  ScopedEnv tcl("TCL_LIBRARY", std::nullopt);
  ScopedEnv tk("TK_LIBRARY", "/inherited/tk8.6");
  EXPECT_TRUE(set_toolkit_library_vars(dir.path()));
  EXPECT_EQ(std::string(std::getenv("TCL_LIBRARY")), (dir.path() / "tcl").string());
  EXPECT_STREQ(std::getenv("TK_LIBRARY"), "/inherited/tk8.6");
}

// ---------------------------------------------------------------- key state

// Many reads on one connection, and reads from several threads at once,
// each on a connection of its own as the reader asks.
TEST(KeyState, UpUnderADisplayWithNoKeyHeld) {
  const char* name = std::getenv("DISPLAY");
  // A missing DISPLAY fails the test instead of skipping it.
  ASSERT_TRUE(name != nullptr && *name != '\0') << "DISPLAY is not set: run under tools/with-display.sh";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Assumes no key is held on the shared display while the test runs.
  for (int vk : {160, 161, 164, 165}) EXPECT_FALSE(is_virtual_key_down(display, vk)) << vk;
  // Repeated reads on one connection must keep giving the same answer.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(is_virtual_key_down(display, 160));
  XCloseDisplay(display);
  std::vector<std::thread> threads;
  std::atomic<int> ups{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread opens a connection of its own, since Xlib does not allow one Display to be
    // shared across threads unless XInitThreads was called; 4 threads times 50 reads give 200 when
    // every read answers up, and a thread that cannot connect lowers the count and fails the
    // check.
    threads.emplace_back([&] {
      Display* own = XOpenDisplay(nullptr);
      if (own == nullptr) return;
      for (int i = 0; i < 50; ++i) {
        if (!is_virtual_key_down(own, i % 2 ? 164 : 160)) ++ups;
      }
      XCloseDisplay(own);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ups.load(), 200);
}

// An Xvfb server of this test's own (so that holding a key cannot disturb
// GUI tests that share $DISPLAY); the display name is empty when it could
// not be started.
class PrivateXvfb {
 public:
  // The pipe carries the display number chosen by Xvfb back to the parent.
  PrivateXvfb() {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      const int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      // -displayfd makes Xvfb choose a free display number and write it, followed by a newline, to
      // this descriptor once it is ready.
      const std::string fd = std::to_string(p[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only when exec fails; 127 follows the shell's status for a command that cannot be
      // found.
      _exit(127);
    }
    // With its own write end closed, the parent's read sees end of file if Xvfb exits without
    // writing a number.
    close(p[1]);
    if (pid_ < 0) {
      close(p[0]);
      return;
    }
    std::string number;
    pollfd pfd{p[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      // Each poll waits at most 100 ms, so the 15 s deadline is checked often; timeouts and poll
      // errors just loop.
      if (poll(&pfd, 1, 100) <= 0) continue;
      char c = 0;
      // One byte at a time until the newline: bytes '4', '2', '\n' give ":42"; end of file or an
      // error leaves display_ empty.
      if (read(p[0], &c, 1) != 1) break;
      if (c == '\n') {
        display_ = ":" + number;
        break;
      }
      number.push_back(c);
    }
    close(p[0]);
  }
  // SIGTERM followed by a blocking waitpid leaves no zombie; skipped when pipe or fork failed, as
  // pid_ is then not positive.
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

bool have_program(const char* name) {
  // command -v exits 0 only when sh finds the name; its output is discarded.
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(KeyState, DownWhileHeldOnAPrivateDisplay) {
  ASSERT_TRUE(have_program("Xvfb") && have_program("xdotool")) << "needs Xvfb and xdotool: run tools/install-deps.sh";
  PrivateXvfb server;
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  // In a child: a process of its own opens its own connection to the
  // private display.
  const std::string display = server.display();
  // A child, so the DISPLAY change and the connection to the private server stay out of the test
  // runner.
  const int rc = run_in_child([&display] {
    setenv("DISPLAY", display.c_str(), 1);
    Display* connection = XOpenDisplay(nullptr);
    if (connection == nullptr) return 3;
    // Either the left or the right key counts as Shift held, and likewise for Alt.
    const auto shift = [&] { return is_virtual_key_down(connection, 160) || is_virtual_key_down(connection, 161); };
    const auto alt = [&] { return is_virtual_key_down(connection, 164) || is_virtual_key_down(connection, 165); };
    struct Case {
      const char* keysym;
      bool shift, alt;
    };
    const Case cases[] = {
        {"Shift_L", true, false},
        {"Shift_R", true, false},
        {"Alt_L", false, true},
        {"Control_L", false, false},
    };
    // Codes 1 and 2 mark a key found down before or after the cases.
    if (shift() || alt()) return 1;
    // Each case owns a band of ten: n for a failed keydown, n+1 for a failed keyup, n+2 for a
    // wrong reading; the third case, Alt_L, uses 30..32.
    int n = 10;
    for (const auto& c : cases) {
      const std::string name = c.keysym;
      if (std::system(("xdotool keydown " + name).c_str()) != 0) return n;
      const bool ok = shift() == c.shift && alt() == c.alt;
      // The key is released before the reading is judged, so a wrong reading cannot leave it held
      // for the next cases.
      if (std::system(("xdotool keyup " + name).c_str()) != 0) return n + 1;
      if (!ok) return n + 2;
      n += 10;
    }
    if (shift() || alt()) return 2;
    XCloseDisplay(connection);
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// ---------------------------------------------------------------- file manager

// A folder holding a fake xdg-open that records its arguments (NUL after
// each), the folder of its own descriptors and its session id, then creates
// "<record>.done".
struct FakeXdgOpen {
  // Members are initialised in declaration order, so dir exists before bin, record and done are
  // built from its path.
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path record = dir.path() / "record";
  fs::path done = dir.path() / "record.done";

  FakeXdgOpen() {
    fs::create_directory(bin);
    const fs::path script = bin / "xdg-open";
    std::ofstream out(script);
    // The script pins PATH so its helpers are the system ones, writes the argument count to
    // record.argc, empties record and appends each argument with a NUL after it, lists its own
    // descriptor numbers from /proc, takes field 6 of /proc/<pid>/stat (the session id), and
    // creates the done file last, so done means all the others are complete.
    out << "#!/bin/sh\n"
        << "PATH=/usr/bin:/bin; export PATH\n"
        << "record='" << record.string() << "'\n"
        << "printf '%s\\n' \"$#\" > \"$record.argc\"\n"
        << ": > \"$record\"\n"
        << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$record\"; done\n"
        << "ls /proc/$$/fd > \"$record.fds\"\n"
        << "cut -d' ' -f6 /proc/$$/stat > \"$record.sid\"\n"
        << ": > \"$record.done\"\n";
    out.close();
    // owner_all replaces the permissions with read, write and execute for the owner only.
    fs::permissions(script, fs::perms::owner_all);
  }

  // Each argument ends in a NUL, so an unterminated tail is dropped: "a\0b c\0" gives {"a", "b
  // c"}.
  std::vector<std::string> arguments() const {
    std::vector<std::string> args;
    const std::string text = read_file(record);
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\0', start);
      if (end == std::string::npos) break;
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
};

TEST(OpenFolder, PathArrivesLiterallyAsOneArgument) {
  FakeXdgOpen fake;
  const fs::path sentinel = fake.dir.path() / "pwned";
  // Quotes, command substitution, separators, redirections and glob characters: any shell parsing
  // this path would run touch and create the sentinel.
  const fs::path folder =
      fake.dir.path() / ("Velquora Download 'single' \"double\" $(touch " + sentinel.string() + ") ; touch " +
                         sentinel.string() + " ; `touch " + sentinel.string() + "` & | < > * ? \\ #");
  // The fake comes first on PATH, ahead of any real xdg-open.
  ScopedEnv path("PATH", fake.bin.string() + ":/usr/bin:/bin");
  ASSERT_TRUE(open_folder(folder));
  ASSERT_TRUE(wait_for_file(fake.done, std::chrono::seconds(10)));
  // The separate count shows exactly one argument arrived, independent of how the record file is
  // split.
  EXPECT_EQ(read_file(fs::path(fake.record.string() + ".argc")), "1\n");
  const auto args = fake.arguments();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], folder.string());
  EXPECT_FALSE(fs::exists(sentinel));
  EXPECT_FALSE(fs::exists(folder)) << "open_folder creates nothing";
}

TEST(OpenFolder, RelativePathIsMadeAbsolute) {
  FakeXdgOpen fake;
  ScopedEnv path("PATH", fake.bin.string() + ":/usr/bin:/bin");
  // A name starting with dashes arrives as an absolute path under the current folder, so it starts
  // with '/' rather than '-'.
  ASSERT_TRUE(open_folder("--help"));
  ASSERT_TRUE(wait_for_file(fake.done, std::chrono::seconds(10)));
  const auto args = fake.arguments();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], (fs::current_path() / "--help").string());
}

TEST(OpenFolder, DetachedAndReapedWithoutInheritedDescriptors) {
  FakeXdgOpen fake;
  ScopedEnv path("PATH", fake.bin.string() + ":/usr/bin:/bin");
  // A descriptor without close-on-exec that the launched program must not get.
  const int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  // A second, high descriptor checks that inheritance is blocked beyond the lowest free numbers
  // too.
  const int high = dup2(leak, 77);
  ASSERT_EQ(high, 77);
  ASSERT_TRUE(open_folder(fake.dir.path()));
  // Closing them now cannot change the launched program, which got its descriptors when it was
  // started.
  close(leak);
  close(high);
  // The intermediate child is already reaped, and the program runs in the
  // background under someone else: this process has no child left.
  int status = 0;
  errno = 0;
  // With no child left, waitpid(-1, WNOHANG) fails with ECHILD instead of returning 0 for a child
  // still running.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(wait_for_file(fake.done, std::chrono::seconds(10)));
  std::istringstream fds(read_file(fs::path(fake.record.string() + ".fds")));
  std::vector<int> numbers;
  for (std::string line; std::getline(fds, line);) {
    if (!line.empty()) numbers.push_back(std::stoi(line));
  }
  for (const int fd : numbers) {
    EXPECT_NE(fd, leak);
    EXPECT_NE(fd, 77);
  }
  const std::string sid_text = read_file(fs::path(fake.record.string() + ".sid"));
  ASSERT_FALSE(sid_text.empty());
  // getsid(0) is this process's session; a different id read by the fake shows it was started in a
  // new session.
  EXPECT_NE(std::stol(sid_text), static_cast<long>(getsid(0))) << "runs in a session of its own";
}

TEST(OpenFolder, FalseWhenXdgOpenIsNotOnPath) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(open_folder("/tmp"));
}

TEST(OpenFolder, FalseWhenXdgOpenIsNotExecutable) {
  FakeXdgOpen fake;
  // Without the execute bit the fake is found on PATH but cannot be run.
  fs::permissions(fake.bin / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  ScopedEnv path("PATH", fake.bin.string());
  EXPECT_FALSE(open_folder("/tmp"));
}

TEST(OpenFolder, FalseWhenTheProgramCannotStart) {
  // Executable but not a program the kernel can run: exec fails, reported.
  TempDir dir;
  const fs::path bad = dir.path() / "xdg-open";
  std::ofstream(bad) << "#!/nonexistent/interpreter\n";
  // The execute bit is set, so only the exec itself can fail.
  fs::permissions(bad, fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path().string());
  EXPECT_FALSE(open_folder("/tmp"));
}

TEST(OpenFolder, EmptyPathEntriesAreSkipped) {
  FakeXdgOpen fake;
  // Leading, doubled and trailing colons make empty entries; the lookup still has to reach the
  // fake's folder in the middle.
  ScopedEnv path("PATH", "::" + fake.bin.string() + ":");
  ASSERT_TRUE(open_folder("/tmp/x"));
  ASSERT_TRUE(wait_for_file(fake.done, std::chrono::seconds(10)));
  EXPECT_EQ(fake.arguments(), std::vector<std::string>{"/tmp/x"});
}

}  // namespace
}  // namespace velquora::platform
