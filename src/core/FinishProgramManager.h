#pragma once
// Ending and restarting the process: `request_exit` sets the exit flag and
// runs the finish callbacks in registration order; `request_restart` first
// launches the restart program beside the executable.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {

class LoggerClass;

struct RestartSettings {
  std::string system = "linux";
  bool running_as_executable = true;
  std::filesystem::path program_folder;
  // macOS: the application bundle's root folder.
  std::filesystem::path bundle_folder;
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::filesystem::path shell = "/bin/sh";
  // The wait between launching the restart program and the exit.
  std::chrono::milliseconds restart_delay{1000};
};

class FinishProgramManager {
 public:
  FinishProgramManager(RestartSettings settings, LoggerClass& log);

  void addFinishCallback(std::function<void()> cb);
  // Logs "Exit requested", sets the flag and calls every callback on this
  // thread. A failing callback stops the pass and its error reaches the caller.
  void request_exit();
  // Launches the restart program, waits, then requests the exit.
  void request_restart();
  std::vector<std::string> build_command();
  // Starts `cmd` detached in a session of its own; never throws.
  void run_restart_helper(const std::vector<std::string>& cmd);

  bool should_exit() const { return should_exit_.load(); }
  // Blocks until exit has been requested.
  void waitFinish();
  // Waits at most `timeout`; true once exit has been requested.
  bool wait_for_exit(std::chrono::milliseconds timeout);

 private:
  RestartSettings settings_;
  LoggerClass& log_;
  std::atomic<bool> should_exit_{false};
  std::mutex mutex_;
  std::condition_variable exit_cv_;
  std::vector<std::function<void()>> exitCallbacks_;
};

// A list of words as it appears in log lines: ['sudo', '/opt/q/restart'].
std::string words_text(const std::vector<std::string>& words);

// The process's one exit manager.
FinishProgramManager& finishProgramManager();

}  // namespace quillon
