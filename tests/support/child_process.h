// Programs that tests start (xdotool and the like), run directly without a
// shell so that no argument means anything but itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace velquora::testing {

// Starts words[0], looked up on PATH, with the rest as its arguments; its
// process id, or -1 when it could not be started.
pid_t start_program(std::vector<std::string> words);

// Whether a status from waitpid tells of a program that exited with 0.
bool exited_cleanly(int wait_status);

// Starts the program and waits for it; whether it exited with 0.
bool run_program(std::vector<std::string> words);

}  // namespace velquora::testing
