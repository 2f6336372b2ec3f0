#include "host/CommandRunner.h"

namespace quillon {
namespace {

CommandOutput run_posix(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::chrono::milliseconds limit, std::optional<std::string> input) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.environment = env;
  spec.time_limit = limit;
  spec.input = std::move(input);
  ProcessResult run = run_process(spec);
  return CommandOutput{run.started, run.timed_out, run.exit_status, std::move(run.out), std::move(run.err)};
}

}  // namespace

CommandOutput PosixCommandRunner::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                      std::chrono::milliseconds limit) {
  return run_posix(argv, env, limit, std::nullopt);
}

CommandOutput PosixCommandRunner::run_with_input(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env,
                                                 std::chrono::milliseconds limit, const std::string& input) {
  return run_posix(argv, env, limit, input);
}

}  // namespace quillon
