#pragma once
// Running a helper program: an argument vector (no shell), an absolute
// program path, a time limit, standard input from /dev/null.
#include <chrono>
#include <string>
#include <vector>

namespace quillon {

struct CommandResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // exit code, or -1 when it did not exit normally
  std::string output;      // standard output and standard error together
  std::string error;       // why it could not be started
};

// `argv[0]` must be an absolute path. Output beyond `max_output` bytes is dropped.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                          std::size_t max_output = 1 << 20);

}  // namespace quillon
