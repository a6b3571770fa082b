#include "platform/platform.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

namespace velquora::platform {

namespace fs = std::filesystem;

namespace {

// The value of an environment variable, or "" when unset.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed bound; the buffer then starts at 16384 bytes.
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry {};
  struct passwd* result = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the entry did not fit, so the buffer doubles: 16384, 32768 and so on up to 1
    // MiB, after which ERANGE falls through to the empty result.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr) return {};
    return std::string(result->pw_dir);
  }
}

// Finds an executable regular file called name in the folders of PATH (the
// system's default path when PATH is unset; empty entries skipped). "" when
// there is none.
std::string find_on_path(const std::string& name) {
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    // confstr returns the length including the terminating null, so n bytes hold the whole string.
    const std::size_t n = confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      std::vector<char> buffer(n);
      confstr(_CS_PATH, buffer.data(), n);
      search = buffer.data();
    } else {
      search = "/bin:/usr/bin";
    }
  }
  std::size_t start = 0;
  // Using <= lets a trailing colon yield one last empty entry, which is skipped; "/bin::/usr/bin"
  // tries /bin and then /usr/bin.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string dir = search.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // stat follows links, so a link to an executable regular file counts; access checks execute
    // permission for the real user.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Writes an errno value to the report pipe of open_folder; async-signal-safe.
void report_errno(int fd, int error) noexcept {
  const char* p = reinterpret_cast<const char*>(&error);
  std::size_t left = sizeof error;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// ---------------------------------------------------------------- folders

fs::path home_folder() {
  try {
    std::string home = env_text("HOME");
    if (home.empty()) home = passwd_home();
    return fs::path(home);
  } catch (...) {
    return {};
  }
}

fs::path app_data_folder() {
  try {
    const std::string app_data = env_text("APPDATA");
    if (!app_data.empty()) return fs::path(app_data);
    return home_folder();
  } catch (...) {
    return {};
  }
}

fs::path trust_file_path() {
  try {
    return app_data_folder() / "Dorvanel" / "Velquora" / "trusted_tls_fingerprints.json";
  } catch (...) {
    return {};
  }
}

fs::path program_folder() {
  try {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) {
      exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) return {};
    }
    return exe.parent_path();
  } catch (...) {
    return {};
  }
}

fs::path download_folder() {
  try {
    return home_folder() / "VelquoraDownload";
  } catch (...) {
    return {};
  }
}

std::string download_folder_text() {
  try {
    return download_folder().string();
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------- identity

std::string host_name() {
  try {
    char buffer[HOST_NAME_MAX + 2] = {};
    // One byte is kept back from gethostname, which need not end a truncated name with a null;
    // that byte is then set to null.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    buffer[sizeof buffer - 1] = '\0';
    return std::string(buffer);
  } catch (...) {
    return {};
  }
}

bool set_app_user_model_id(const std::string& /*app_id*/) noexcept {
  return false;
}

// ---------------------------------------------------------------- start-up

int ensure_standard_handles() noexcept {
  int opened = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF proves the descriptor is closed; other fcntl failures leave it untouched.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      // The lowest free number is normally fd itself (the lower ones are
      // open by now); move it there otherwise.
      const int rc = dup2(null_fd, fd);
      close(null_fd);
      // If dup2 fails, the number stays unopened and is not counted.
      if (rc != fd) continue;
    }
    ++opened;
  }
  return opened;
}

bool set_toolkit_library_vars(const fs::path& program_folder) {
  bool set_any = false;
  const auto set_if_present = [&](const char* variable, const char* folder) {
    std::error_code ec;
    const fs::path dir = program_folder / folder;
    // A failed check, reported through ec, counts as absent rather than throwing.
    if (fs::is_directory(dir, ec)) {
      if (setenv(variable, dir.c_str(), 1) == 0) set_any = true;
    }
  };
  set_if_present("TCL_LIBRARY", "tcl");
  set_if_present("TK_LIBRARY", "tk");
  return set_any;
}

// ---------------------------------------------------------------- file manager

bool open_folder(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    // Everything the children need is prepared here: after fork only
    // async-signal-safe calls are made.
    std::string argument = absolute.string();
    const std::string program = find_on_path("xdg-open");
    if (program.empty() || argument.empty()) return false;
    std::string program_name = "xdg-open";
    // execv's argv points into these locals, which outlive the fork, so the child's copy stays
    // valid.
    char* argv[] = {program_name.data(), argument.data(), nullptr};

    // The grandchild reports a failed exec through this pipe; a successful
    // exec closes it (O_CLOEXEC), so the parent reads end of file.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;

    const pid_t child = fork();
    if (child < 0) {
      close(report[0]);
      close(report[1]);
      return false;
    }
    if (child == 0) {
      close(report[0]);
      // The intermediate child starts a new session and exits right after forking, so the
      // grandchild is not the viewer's child and the parent reaps only the intermediate one.
      setsid();
      const pid_t grandchild = fork();
      if (grandchild < 0) {
        report_errno(report[1], errno);
        _exit(1);
      }
      if (grandchild > 0) _exit(0);
      sigset_t none;
      sigemptyset(&none);
      // An empty mask and default SIGPIPE and SIGCHLD handling undo what the viewer set, since a
      // signal mask and ignored signals survive exec.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      signal(SIGCHLD, SIG_DFL);
      // Leave the viewer's sockets and files behind (the report pipe is
      // close-on-exec already).
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execv(program.c_str(), argv);
      report_errno(report[1], errno);
      _exit(127);
    }

    close(report[1]);
    int status = 0;
    bool intermediate_ok = true;
    while (true) {
      const pid_t rc = waitpid(child, &status, 0);
      if (rc == child) {
        // Exit status 0 means the grandchild was forked; 1 means it was not.
        intermediate_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        break;
      }
      if (rc < 0 && errno == EINTR) continue;
      break;  // ECHILD: reaped elsewhere (SIGCHLD ignored); the pipe decides
    }
    int exec_error = 0;
    ssize_t got = 0;
    while (true) {
      // read blocks until every write end is closed: end of file (0) means exec succeeded, and
      // four bytes carry the errno of a failed fork or exec.
      got = read(report[0], &exec_error, sizeof exec_error);
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    close(report[0]);
    return intermediate_ok && got == 0;
  } catch (...) {
    return false;
  }
}

void return_free_memory() noexcept {
#if defined(__GLIBC__)
  // Padding 0 keeps no extra free space at the top of the heap; without glibc this does nothing.
  malloc_trim(0);
#endif
}

}  // namespace velquora::platform
