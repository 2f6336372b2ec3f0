#include "core/FinishProgramManager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/BuildParams.h"
#include "core/Constants.h"
#include "core/HostHelpers.h"
#include "core/Logger.h"

extern char** environ;

namespace quillon {

namespace {

// Quoted for a POSIX shell: one word whatever it holds.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Escaped to stand inside an AppleScript string literal.
std::string applescript_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string words_text(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "'" + words[i] + "'";
  }
  return out + "]";
}

FinishProgramManager::FinishProgramManager(RestartSettings settings, LoggerClass& log)
    : settings_(std::move(settings)), log_(log) {}

void FinishProgramManager::addFinishCallback(std::function<void()> cb) {
  std::lock_guard lock(mutex_);
  exitCallbacks_.push_back(std::move(cb));
}

void FinishProgramManager::request_exit() {
  log_.info("general", "Exit requested");
  {
    std::lock_guard lock(mutex_);
    should_exit_ = true;
  }
  exit_cv_.notify_all();
  // By position, so a callback registered meanwhile is not lost and the
  // list is never walked while it grows.
  for (std::size_t i = 0;; ++i) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mutex_);
      if (i >= exitCallbacks_.size()) break;
      cb = exitCallbacks_[i];
    }
    if (cb) cb();
  }
}

std::vector<std::string> FinishProgramManager::build_command() {
  if (settings_.system == "darwin" && settings_.running_as_executable) {
    std::filesystem::path helper = settings_.bundle_folder / "Contents" / "MacOS" / "restart";
    std::string shell_command =
        shell_quote(helper.string()) + " " + shell_quote(settings_.bundle_folder.parent_path().string());
    std::string statement =
        "do shell script \"" + applescript_escape(shell_command) + "\" with administrator privileges";
    std::vector<std::string> cmd{settings_.osascript.string(), "-e", statement};
    log_.info("general", "Restarting program with AppleScript", words_text(cmd));
    return cmd;
  }
  std::vector<std::string> cmd;
  if (settings_.system != "windows") cmd.push_back(settings_.sudo.string());
  if (settings_.running_as_executable) {
    log_.info("general", "Restarting program");
    cmd.push_back((settings_.program_folder / (settings_.system == "windows" ? "restart.exe" : "restart")).string());
  } else {
    log_.info("general", "Restarting script");
    cmd.push_back(settings_.shell.string());
    cmd.push_back((settings_.program_folder / "restart.sh").string());
  }
  return cmd;
}

void FinishProgramManager::run_restart_helper(const std::vector<std::string>& cmd) {
  log_.warning("background restart helper has started: " + words_text(cmd));
  try {
    if (cmd.empty()) throw std::runtime_error("empty restart command");
    std::vector<char*> argv;
    for (const auto& word : cmd) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attr);
    // A session of its own: the helper outlives this process and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::strerror(rc));
    // Reap it in the background so it never lingers as a zombie.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::exception& e) {
    log_.error(std::string("failed to launch restart helper: ") + e.what());
  }
}

void FinishProgramManager::request_restart() {
  log_.info("general", "Restart requested");
  std::vector<std::string> cmd = build_command();
  run_restart_helper(cmd);
  std::this_thread::sleep_for(settings_.restart_delay);
  request_exit();
}

void FinishProgramManager::waitFinish() {
  std::unique_lock lock(mutex_);
  exit_cv_.wait(lock, [this] { return should_exit_.load(); });
}

bool FinishProgramManager::wait_for_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return exit_cv_.wait_for(lock, timeout, [this] { return should_exit_.load(); });
}

FinishProgramManager& finishProgramManager() {
  static FinishProgramManager* instance = [] {
    RestartSettings settings;
    settings.system = build_params().system;
    settings.running_as_executable = is_running_as_executable();
    settings.program_folder = constants().basePath;
    settings.bundle_folder = getExecutedPath();
    return new FinishProgramManager(settings, logger());
  }();
  return *instance;
}

}  // namespace quillon
