#pragma once
// The one way this program starts other programs: an argument vector (no
// shell), an absolute program path, standard input from /dev/null unless
// input is given. `run_process` waits within a time limit and ends the
// child's whole process group at it; `start_detached` starts a program that
// outlives this process and is never waited for.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the absolute program path
  // The child's whole environment ("NAME=value"); none: this process's own.
  std::optional<std::vector<std::string>> environment;
  std::chrono::milliseconds time_limit{30000};
  // Written to the child's standard input; at most kMaxInput bytes.
  std::optional<std::string> input;
  bool merge_error = false;          // standard error into `out`
  std::size_t max_output = 1 << 20;  // bytes kept per stream; the rest is read and dropped
  static constexpr std::size_t kMaxInput = 4096;
};

struct ProcessResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
  std::string start_error;  // why it could not be started
};

// Never throws for a failing child.
ProcessResult run_process(const ProcessSpec& spec);

struct CommandResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // exit code, or -1 when it did not exit normally
  std::string output;      // standard output and standard error together
  std::string error;       // why it could not be started
};

// `run_process` with both output streams together and this process's environment.
CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                          std::size_t max_output = 1 << 20);

struct DetachedSpec {
  std::vector<std::string> argv;  // argv[0] is the program path
  int exec_fd = -1;               // run this open file (fexecve), else argv[0] by path
  int output_fd = -1;             // standard output and error, else inherited
  bool new_session = false;       // leads a session of its own, without a terminal
};

// Starts the program in a grandchild, so it is nobody's zombie, and learns
// whether the exec itself succeeded. Returns the reason when nothing started.
std::optional<std::string> start_detached(const DetachedSpec& spec);

}  // namespace quillon
