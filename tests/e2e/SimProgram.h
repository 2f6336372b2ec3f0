#pragma once
// The simulator program as a child process of a test, so the test can stop
// (SIGSTOP) and continue it as a stalled instrument would behave.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/GatewayProcess.h"

namespace quillon::e2e {

// quillon-sim as a child process, ended with SIGTERM when the test is done.
class SimProgram {
 public:
  explicit SimProgram(std::vector<std::string> args) {
    args.insert(args.begin(), env_or_throw("QUILLON_SIM"));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~SimProgram() {
    if (pid_ > 0) stop();
  }
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  pid_t pid() const { return pid_; }
  // Stops every thread of the simulator (a stalled instrument), and lets it go on.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  // The test reaped it itself.
  void forget() { pid_ = -1; }
  // SIGTERM and the exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped simulator takes the SIGTERM only once it runs
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace quillon::e2e
