/*
 * Starts programs through posix_spawnp without a shell. run_program then waits on the child with
 * waitpid and counts only a normal exit with status 0 as success.
 */
#include "child_process.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace velquora::testing {

pid_t start_program(std::vector<std::string> words) {
  if (words.empty()) return -1;
  std::vector<char*> argv;
  // words is owned here by value, so these pointers into its strings stay valid through the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool exited_cleanly(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

bool run_program(std::vector<std::string> words) {
  const pid_t pid = start_program(std::move(words));
  if (pid < 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return exited_cleanly(status);
}

}  // namespace velquora::testing
