#include "core/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace quillon {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { close_all(); }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  void close_all() {
    close_end(0);
    close_end(1);
  }
};

std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child that ends before reading its input must not kill this process:
// SIGPIPE is held back on this thread and a pending one is taken away.
void write_without_sigpipe(int fd, const std::string& data) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool broken = false;
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken = errno == EPIPE;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (broken) {
    timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Reads both streams until they close or the deadline passes; true at the deadline.
bool collect_output(int out_fd, int err_fd, std::chrono::steady_clock::time_point deadline, std::size_t max_output,
                    ProcessResult& result) {
  bool open[2] = {out_fd >= 0, err_fd >= 0};
  std::string* sink[2] = {&result.out, &result.err};
  char buffer[4096];
  while (open[0] || open[1]) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{open[0] ? out_fd : -1, POLLIN, 0}, {open[1] ? err_fd : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[i] = false;
      } else if (sink[i]->size() < max_output) {
        sink[i]->append(buffer, std::min(static_cast<std::size_t>(n), max_output - sink[i]->size()));
      }
    }
  }
  return false;
}

}  // namespace

ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult result;
  const auto& argv = spec.argv;
  if (argv.empty() || argv[0].empty() || argv[0].front() != '/') {
    result.start_error = "the program must be given by absolute path";
    return result;
  }
  if (spec.input && spec.input->size() > ProcessSpec::kMaxInput) {
    result.start_error = "the input is too long";
    return result;
  }
  Pipe out, err, in;
  if (!out.open() || (!spec.merge_error && !err.open()) || (spec.input && !in.open())) {
    result.start_error = std::generic_category().message(errno);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, spec.merge_error ? out.fd[1] : err.fd[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so the time limit ends the child's children too.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  auto args = c_strings(argv);
  std::vector<char*> envp;
  if (spec.environment) envp = c_strings(*spec.environment);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), spec.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.start_error = std::generic_category().message(rc);
    return result;
  }
  result.started = true;
  out.close_end(1);
  err.close_end(1);
  if (spec.input) {
    // The input fits the pipe's buffer, so this write never waits on the child.
    in.close_end(0);
    write_without_sigpipe(in.fd[1], *spec.input);
    in.close_end(1);
  }

  const auto deadline = std::chrono::steady_clock::now() + spec.time_limit;
  result.timed_out = collect_output(out.fd[0], err.fd[0], deadline, spec.max_output, result);
  if (result.timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  for (;;) {
    pid_t waited = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (waited == pid) break;
    if (waited < 0) {
      if (errno == EINTR) continue;
      return result;
    }
    // Output closed but the child lives on: hold it to the same limit.
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 1, 5);
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}

CommandResult run_command(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                          std::size_t max_output) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.time_limit = time_limit;
  spec.merge_error = true;
  spec.max_output = max_output;
  ProcessResult run = run_process(spec);
  return CommandResult{run.started, run.timed_out, run.exit_status, std::move(run.out), std::move(run.start_error)};
}

std::optional<std::string> start_detached(const DetachedSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return std::string("no program given");
  auto args = c_strings(spec.argv);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::string(std::generic_category().message(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::string(std::generic_category().message(error));
  }
  if (child == 0) {
    // Only calls that are safe between fork and exec from here on.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    // The program leads a session and process group of its own.
    if (spec.new_session) ::setsid();
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (spec.output_fd >= 0) {
      ::dup2(spec.output_fd, STDOUT_FILENO);
      ::dup2(spec.output_fd, STDERR_FILENO);
    }
    if (spec.exec_fd >= 0) {
      // Without close-on-exec, so a script's interpreter can read it.
      const int program = ::dup(spec.exec_fd);
      ::fexecve(program, args.data(), environ);
    } else {
      ::execve(args[0], args.data(), environ);
    }
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("the starting process failed");
  if (n == static_cast<ssize_t>(sizeof error)) return std::string(std::generic_category().message(error));
  return std::nullopt;
}

}  // namespace quillon
