/*
 * Runs the built program as a real child process and judges it from outside, by its output, exit
 * status, log and lock file. Each test makes a temporary folder and a Program on it, starts a run
 * under a tag, waits for the ready line and then sends a signal. Waiting for output can already
 * collect a child that ended early, so its status is kept for the later wait_exit. Runs of one
 * test share the folder, and with it the configuration, log and lock file, which is how a second
 * or a following run meets the traces of the first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fstream>
#include <thread>

#include "support/TestSupport.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

using quillon::test::read_file;
using quillon::test::TempDir;
using quillon::test::write_file;

namespace {


// The built program copied into its own temporary data folder, started as a
// child with that folder as TMPDIR, so its lock file lies there too.
class Program {
 public:
  // Only a reference to the folder is kept, so the TempDir must be declared before the Program and
  // outlive it.
  explicit Program(const TempDir& dir) : dir_(dir) {
    const char* built = std::getenv("QUILLON_BINARY");
    if (!built) throw std::runtime_error("QUILLON_BINARY not set");
    binary_ = dir / "quillon";
    std::filesystem::copy_file(built, binary_, std::filesystem::copy_options::overwrite_existing);
    // Ports picked for this run keep the child away from the fixed ports of a gateway that may be
    // running on the same machine.
    int api = quillon::test::free_tcp_port(), ws = quillon::test::free_tcp_port(), dev = quillon::test::free_tcp_port();
    write_file(dir / "config.json", "{\"app\": {\"tcpPort\": " + std::to_string(api) + ", \"wsPort\": " +
                                        std::to_string(ws) + ", \"deviceTcpPort\": " + std::to_string(dev) +
                                        ", \"activeUI\": false, \"nerida\": false, \"deviceTcpServer\": false, "
                                        "\"mqtt\": {\"enabled\": false}}}");
  }
  // Rebuilds the name the program gives its lock file: the full path of the binary with each slash
  // turned into a dash. For example, /tmp/x/quillon gives -tmp-x-quillon-.lock. The two must stay
  // in step.
  std::filesystem::path lock_file() const {
    std::string flat;
    for (char c : binary_.string()) flat += c == '/' ? '-' : c;
    return dir_.path() / (flat + "-.lock");
  }
  // The tag names the two output files, so each run needs its own; a repeated tag would empty the
  // earlier files.
  pid_t start(const std::string& tag) {
    std::string out = (dir_ / (tag + ".out")).string(), err = (dir_ / (tag + ".err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      // The inherited TMPDIR is left out so that the child sees just one entry, the one added
      // below.
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("TMPDIR=" + dir_.path().string());
    // The presence beacon goes to a loopback port nobody reads, never to the network.
    env_text.push_back("QUILLON_BEACON_TARGET=127.0.0.1:" + std::to_string(quillon::test::free_tcp_port()));
    // The pointers refer to the strings in env_text, so they are collected only once that list is
    // complete; adding to it later could move the strings.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary_.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so anything but 0 is a failure.
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Waits (bounded) until the child's standard output holds `text`.
  bool wait_for_output(const std::string& tag, const std::string& text, pid_t pid) {
    // 3000 rounds of 10 ms bound the wait to about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      if (read_file(dir_ / (tag + ".out")).find(text) != std::string::npos) return true;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // This waitpid has collected the child and a second one would no longer find it, so the
        // status is kept for wait_exit.
        exited_[pid] = status;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Blocks until the child has ended. A death by signal is reported as 128 plus its number, as
  // shells do, so SIGKILL gives 137 and cannot be taken for status 1.
  int wait_exit(pid_t pid) {
    int status = 0;
    if (exited_.count(pid)) {
      status = exited_[pid];
    } else {
      ::waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out(const std::string& tag) const { return read_file(dir_ / (tag + ".out")); }
  std::string err(const std::string& tag) const { return read_file(dir_ / (tag + ".err")); }

 private:
  const TempDir& dir_;
  std::filesystem::path binary_;
  std::map<pid_t, int> exited_;
};

}  // namespace

TEST(EntryPoint, StartsReportsAndEndsWithStatusOneOnInterrupt) {
  TempDir dir;
  Program program(dir);
  pid_t first = program.start("first");
  ASSERT_TRUE(program.wait_for_output("first", "Quillon is ready!", first)) << program.err("first");
  // 39 characters are the first line with its line break, 23, and the 16 of the label after it;
  // the version number itself is left open.
  EXPECT_EQ(program.out("first").substr(0, 39), "Quillon is starting...\nQuillon version:");
  EXPECT_NE(program.out("first").find("Remote connection service on "), std::string::npos);
  // The lock file: made with mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(program.lock_file().c_str(), &st), 0) << program.lock_file();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::kill(first, SIGINT);
  EXPECT_EQ(program.wait_exit(first), 1);
  std::string log = read_file(dir / "logs/debug.log");
  EXPECT_NE(log.find("INFO - Logger initiallized."), std::string::npos);
  EXPECT_NE(log.find("INFO - Quillon is ready!"), std::string::npos);
  EXPECT_NE(log.find("WARNING - Exiting Quillon"), std::string::npos);
  // An orderly end removes the lock file, unlike the killed run further down.
  EXPECT_FALSE(std::filesystem::exists(program.lock_file()));
}

TEST(EntryPoint, SecondInstanceEndsAtOnceBeforeOpeningAnything) {
  TempDir dir;
  Program program(dir);
  pid_t first = program.start("first");
  ASSERT_TRUE(program.wait_for_output("first", "Quillon is ready!", first)) << program.err("first");
  // Taken once the first run is ready and before the second starts, as the state the second must
  // leave alone.
  std::string log_before = read_file(dir / "logs/debug.log");
  std::string config_before = read_file(dir / "config.json");

  pid_t second = program.start("second");
  EXPECT_EQ(program.wait_exit(second), 1);
  EXPECT_EQ(program.err("second"), "Another instance is already running, quitting.\n");
  // Not even the starting line appears, so the lock is checked before the first output.
  EXPECT_EQ(program.out("second"), "");
  // No log line from the second: the first's log only grew (its beacon logs every cycle).
  const std::string log_after = read_file(dir / "logs/debug.log");
  EXPECT_EQ(log_after.substr(0, log_before.size()), log_before);
  // Counting the logger's first line catches a second start that was logged among the lines added
  // since.
  std::size_t starts = 0;
  for (std::size_t at = log_after.find("Logger initiallized."); at != std::string::npos;
       at = log_after.find("Logger initiallized.", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(read_file(dir / "config.json"), config_before);
  ::kill(first, SIGINT);
  program.wait_exit(first);
}

TEST(EntryPoint, StaleLockFileNeverBlocksAndIsNotTruncatedOrFollowed) {
  TempDir dir;
  Program program(dir);
  // Left by a killed run: present, unlocked, with content.
  write_file(program.lock_file(), "stale");
  pid_t first = program.start("first");
  ASSERT_TRUE(program.wait_for_output("first", "Quillon is ready!", first)) << program.err("first");
  // The old content survives a whole start, so the file was opened without being emptied. What
  // blocks a start is a lock held on the file, not its presence.
  EXPECT_EQ(read_file(program.lock_file()), "stale");
  ::kill(first, SIGINT);
  EXPECT_EQ(program.wait_exit(first), 1);

  // A symbolic link in the lock file's place is not followed.
  write_file(dir / "victim", "precious");
  // The first run has ended and removed its lock file; creating the link would throw if the name
  // were still taken.
  std::filesystem::create_symlink(dir / "victim", program.lock_file());
  pid_t linked = program.start("linked");
  EXPECT_EQ(program.wait_exit(linked), 1);
  EXPECT_NE(program.err("linked").find("cannot open lock file"), std::string::npos) << program.err("linked");
  EXPECT_EQ(read_file(dir / "victim"), "precious");
}

TEST(EntryPoint, AKilledRunDoesNotBlockTheNextAndATerminationSignalIsAnExitRequest) {
  TempDir dir;
  Program program(dir);
  pid_t first = program.start("first");
  ASSERT_TRUE(program.wait_for_output("first", "Quillon is ready!", first)) << program.err("first");
  ::kill(first, SIGKILL);
  program.wait_exit(first);
  // SIGKILL leaves no chance to clean up, but the kernel drops the locks of a dead process, so the
  // next start succeeds.
  EXPECT_TRUE(std::filesystem::exists(program.lock_file()));  // left behind, unlocked
  pid_t next = program.start("next");
  ASSERT_TRUE(program.wait_for_output("next", "Quillon is ready!", next)) << program.err("next");
  // As `systemctl stop`: the finish callbacks run, the exit line is logged
  // and the run ends as after any exit request.
  ::kill(next, SIGTERM);
  // A termination signal ends with status 0, whereas an interrupt ends with 1.
  EXPECT_EQ(program.wait_exit(next), 0);
  std::string log = read_file(dir / "logs/debug.log");
  EXPECT_NE(log.find("Exit requested"), std::string::npos);
  EXPECT_NE(log.find("Exiting Quillon"), std::string::npos);
}
