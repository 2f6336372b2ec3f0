/*
 * Checks FinishProgramManager by the lines it logs, the callbacks it runs and the commands it
 * builds. An exit request logs, sets the exit state and runs the callbacks in order; a restart
 * request logs, builds and launches the helper command, and then goes through the same exit. Each
 * manager gets its RestartSettings and a RecordingLogger on construction, and the logger is
 * declared first so that it outlives the manager.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/FinishProgramManager.h"
#include "core/Logger.h"
#include "support/TestSupport.h"

using quillon::FinishProgramManager;
using quillon::RestartSettings;

namespace {

// Keeps log lines as level, space, message for exact comparison. The lock covers write because
// request_exit may log from another thread; tests that read lines do so from the one thread that
// made the calls.
struct RecordingLogger : quillon::LoggerClass {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(Level level, const std::string& message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(level_name(level)) + " " + message);
  }
};

}  // namespace

TEST(FinishProgramManager, ExitRunsCallbacksInOrderEveryTime) {
  RecordingLogger log;
  FinishProgramManager fpm(RestartSettings{}, log);
  EXPECT_FALSE(fpm.should_exit());
  std::vector<int> calls;
  fpm.addFinishCallback([&] { calls.push_back(1); });
  fpm.addFinishCallback([&] { calls.push_back(2); });
  fpm.request_exit();
  fpm.request_exit();
  EXPECT_TRUE(fpm.should_exit());
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO Exit requested", "INFO Exit requested"}));
}

TEST(FinishProgramManager, FailingCallbackStopsThePassAndReachesTheCaller) {
  RecordingLogger log;
  FinishProgramManager fpm(RestartSettings{}, log);
  std::vector<int> calls;
  fpm.addFinishCallback([&] { calls.push_back(1); });
  fpm.addFinishCallback([] { throw std::runtime_error("stop failed"); });
  fpm.addFinishCallback([&] { calls.push_back(3); });
  EXPECT_THROW(fpm.request_exit(), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<int>{1}));
  // The exit state is set before the callbacks run, so it holds even though the second one threw.
  EXPECT_TRUE(fpm.should_exit());
}

TEST(FinishProgramManager, WaitWakesOnExitFromAnotherThread) {
  RecordingLogger log;
  FinishProgramManager fpm(RestartSettings{}, log);
  EXPECT_FALSE(fpm.wait_for_exit(std::chrono::milliseconds(1)));
  std::thread other([&] { fpm.request_exit(); });
  fpm.waitFinish();
  other.join();
  // A zero wait still answers true: the request is kept and not used up by the first waiter.
  EXPECT_TRUE(fpm.wait_for_exit(std::chrono::milliseconds(0)));
}

TEST(FinishProgramManager, RestartCommands) {
  struct Case {
    const char* system;
    bool executable;
    std::vector<std::string> expected;
    const char* log_line;
  };
  // Two choices make up a command: being an executable picks restart or restart.exe over the shell
  // script, and linux puts sudo in front where windows does not.
  const Case cases[] = {
      {"linux", true, {"/usr/bin/sudo", "/opt/q/restart"}, "INFO Restarting program"},
      {"windows", true, {"/opt/q/restart.exe"}, "INFO Restarting program"},
      {"linux", false, {"/usr/bin/sudo", "/bin/sh", "/opt/q/restart.sh"}, "INFO Restarting script"},
      {"windows", false, {"/bin/sh", "/opt/q/restart.sh"}, "INFO Restarting script"},
  };
  for (const auto& c : cases) {
    RecordingLogger log;
    RestartSettings s;
    s.system = c.system;
    s.running_as_executable = c.executable;
    s.program_folder = "/opt/q";
    FinishProgramManager fpm(s, log);
    EXPECT_EQ(fpm.build_command(), c.expected) << c.system << c.executable;
    EXPECT_EQ(log.lines, (std::vector<std::string>{c.log_line}));
  }
}

TEST(FinishProgramManager, BundleRestartQuotesPathsAsOneWord) {
  RecordingLogger log;
  RestartSettings s;
  s.system = "darwin";
  s.bundle_folder = "/Apps/It's \"Q\".app";
  FinishProgramManager fpm(s, log);
  auto cmd = fpm.build_command();
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], "/usr/bin/osascript");
  EXPECT_EQ(cmd[1], "-e");
  // Two quotings are stacked. For the shell, the ' in It's becomes '\'' inside single quotes; for
  // AppleScript, each backslash is then doubled and each double quote gets a backslash. The second
  // word is the folder that holds the bundle, /Apps.
  EXPECT_EQ(cmd[2],
            "do shell script \"'/Apps/It'\\\\''s \\\"Q\\\".app/Contents/MacOS/restart' '/Apps'\" with administrator "
            "privileges");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("INFO Restarting program with AppleScript [", 0), 0u);
}

TEST(FinishProgramManager, RestartLaunchesHelperThenExits) {
  quillon::test::TempDir dir;
  // A stand-in helper that leaves a mark, run through the shell given as "sudo".
  quillon::test::write_file(dir / "restart.sh", "echo restarted > \"$(dirname \"$0\")/mark\"\n");
  RecordingLogger log;
  RestartSettings s;
  s.running_as_executable = false;
  s.program_folder = dir.path();
  // env simply runs the command it is given, so the helper starts without a password or extra
  // rights.
  s.sudo = "/usr/bin/env";
  s.restart_delay = std::chrono::milliseconds(0);
  FinishProgramManager fpm(s, log);
  bool stopped = false;
  fpm.addFinishCallback([&] { stopped = true; });
  fpm.request_restart();
  EXPECT_TRUE(stopped);
  ASSERT_GE(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0], "INFO Restart requested");
  EXPECT_EQ(log.lines[2].rfind("WARNING background restart helper has started: ['/usr/bin/env', '/bin/sh', ", 0), 0u);
  EXPECT_EQ(log.lines.back(), "INFO Exit requested");
  // The helper runs in the background and may finish after request_restart returns; the loop
  // sleeps at most 500 x 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "mark"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(quillon::test::read_file(dir / "mark"), "restarted\n");
}

TEST(FinishProgramManager, MissingHelperIsLoggedAndExitStillFollows) {
  RecordingLogger log;
  RestartSettings s;
  // On windows the command has no sudo in front, so launching the missing file itself fails;
  // behind sudo the launch could succeed and the failure come later.
  s.system = "windows";
  s.program_folder = "/nonexistent-folder";
  s.restart_delay = std::chrono::milliseconds(0);
  FinishProgramManager fpm(s, log);
  fpm.request_restart();
  EXPECT_TRUE(fpm.should_exit());
  std::vector<std::string> expected{"INFO Restart requested", "INFO Restarting program",
                                    "WARNING background restart helper has started: ['/nonexistent-folder/restart.exe']",
                                    "ERROR failed to launch restart helper: No such file or directory",
                                    "INFO Exit requested"};
  EXPECT_EQ(log.lines, expected);
}
