#pragma once
// The child-process seam for the host services: tests put a fake in its
// place; the real one runs the program through core's `run_process`.
#include <chrono>
#include <string>
#include <vector>

#include "core/Subprocess.h"

namespace quillon {

struct CommandOutput {
  bool started = false;    // false: the program could not be run at all
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // exit code, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `argv[0]` is the absolute path of the program. `env` is the child's
  // whole environment ("NAME=value" entries). Never throws for a failing child.
  virtual CommandOutput run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            std::chrono::milliseconds limit) = 0;
  // The same with `input` on the child's standard input (secrets that must
  // not appear in the arguments). At most kMaxInput bytes; a runner that
  // cannot feed input starts nothing.
  static constexpr std::size_t kMaxInput = ProcessSpec::kMaxInput;
  virtual CommandOutput run_with_input(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::chrono::milliseconds limit, const std::string& input) {
    if (input.empty()) return run(argv, env, limit);
    return {};
  }
};

class PosixCommandRunner : public CommandRunner {
 public:
  CommandOutput run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::chrono::milliseconds limit) override;
  CommandOutput run_with_input(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               std::chrono::milliseconds limit, const std::string& input) override;
};

}  // namespace quillon
