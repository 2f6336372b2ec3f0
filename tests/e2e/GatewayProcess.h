#pragma once
// The built gateway as its users run it: a child process whose data folder
// (the executable's folder on Linux) is a fresh temporary folder holding a
// link to the binary, its assets and a config.json with free ports.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/JsonText.h"
#include "core/app/SingleInstanceLock.h"
#include "support/TestSupport.h"

extern char** environ;

namespace quillon::e2e {

namespace fs = std::filesystem;

inline std::string env_or_throw(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string("environment value missing: ") + name);
  return v;
}

inline std::string whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using test::eventually;

// Whether some socket of this machine listens on TCP `port` (read from
// /proc, so no probe connection shows up in the program's logs).
inline bool tcp_port_listening(int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(whole_file(table));
    std::string line;
    while (std::getline(lines, line)) {
      // Columns: slot, local address:port, remote address:port, state (0A = listen).
      std::istringstream columns(line);
      std::string slot, local_address, remote_address, state;
      columns >> slot >> local_address >> remote_address >> state;
      if (state == "0A" && (local_address + " ").find(local) != std::string::npos) return true;
    }
  }
  return false;
}

struct GatewayPorts {
  int api = 0;
  int ws = 0;
  int instruments = 0;
};

class GatewayProcess {
 public:
  // `app` is merged over the test's own settings (free ports, no web front,
  // no MQTT, no cloud relay).
  // How the program reaches its folder: by default a link to the built binary
  // and a copy of its assets; an install test lays it out with `cmake --install`.
  using LayOut = std::function<void(const fs::path& folder)>;

  static void link_built_program(const fs::path& folder) {
    const fs::path built = env_or_throw("QUILLON_BINARY");
    std::error_code ec;
    fs::create_hard_link(built, folder / "quillon", ec);
    if (ec) fs::copy_file(built, folder / "quillon");
    fs::copy(built.parent_path() / "assets", folder / "assets", fs::copy_options::recursive);
  }

  explicit GatewayProcess(const Json& app = Json::object(), const LayOut& lay_out = link_built_program) {
    std::string pattern = (fs::temp_directory_path() / "quillon-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    binary_ = folder_ / "quillon";
    lay_out(folder_);

    ports_.api = test::free_tcp_port();
    ports_.ws = test::free_tcp_port();
    ports_.instruments = test::free_tcp_port();
    Json settings = {{"tcpPort", ports_.api},     {"wsPort", ports_.ws},       {"wsEnabled", true},
                     {"deviceTcpServer", true},   {"deviceTcpPort", ports_.instruments},
                     {"activeUI", false},         {"nerida", false},           {"echo", true},
                     {"disabledExternalLogin", false}};
    settings["mqtt"] = {{"enabled", false}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}};
    for (auto it = app.begin(); it != app.end(); ++it) settings[it.key()] = it.value();
    test::write_file(folder_ / "config.json", to_file_text(Json{{"app", settings}}));
    // The presence beacon goes to a loopback port nobody reads, never to the network.
    environment_["QUILLON_BEACON_TARGET"] = "127.0.0.1:" + std::to_string(test::free_tcp_port());
    // The per-user update folder goes into the test's folder too.
    environment_["XDG_DATA_HOME"] = folder_.string();
  }

  // An environment value for the program's next start.
  void set_env(const std::string& name, const std::string& value) { environment_[name] = value; }
  // From its next start the program sees `source` in place of `target`, in
  // a private mount namespace of its own: the host's file stays as it is.
  void bind_mount(const fs::path& source, const fs::path& target) {
    mounts_.emplace_back(source.string(), target.string());
  }

  ~GatewayProcess() {
    if (running()) kill_hard();
    std::error_code ignored;
    if (std::getenv("QUILLON_E2E_KEEP")) return;
    fs::remove_all(folder_, ignored);
    // A killed program leaves its single-instance lock file in the temp folder.
    const auto environment = [](const std::string& name) -> std::string {
      const char* value = std::getenv(name.c_str());
      return value ? value : "";
    };
    fs::remove(SingleInstanceLock::lock_file_for(binary_.string(), SingleInstanceLock::temp_folder(environment)),
               ignored);
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  const fs::path& folder() const { return folder_; }
  const GatewayPorts& ports() const { return ports_; }
  // Descriptors the running program holds now (0 when it is not running).
  std::size_t open_descriptors() const { return entries_of("fd"); }
  // Its threads now (0 when it is not running).
  std::size_t threads() const { return entries_of("task"); }

  // A number field of /proc/<pid>/status of the running program ("Threads",
  // "VmRSS" in KiB); -1 when it is not running or has no such field.
  long long status_number(const std::string& field) const {
    if (pid_ <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
  }

  // Starts the program (output appended to out.log) and waits for
  // "Quillon is ready!", then for the listeners the settings turn on (the
  // WebSocket and instrument servers open theirs on their own threads, also
  // after that line);
  // false when it ended or never got there.
  bool start(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (running()) throw std::logic_error("already running");
    const std::size_t before = output().size();
    const std::string out = (folder_ / "out.log").string();
    const std::string program = binary_.string();
    const std::string dir = folder_.string();
    // The environment is made before the fork: the child only calls exec.
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!environment_.count(name)) variables.push_back(entry);
    }
    for (const auto& [name, value] : environment_) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (!mounts_.empty()) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(126);
        for (const auto& [source, target] : mounts_) {
          if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
        }
      }
      int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0) ::_exit(127);
      ::dup2(null, STDIN_FILENO);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    exit_status_.reset();
    if (!eventually([&] { return !running() || output().find("Quillon is ready!", before) != std::string::npos; },
                    limit) ||
        !running()) {
      return false;
    }
    // A listener that cannot open (its port taken meanwhile by another
    // process's connection) fails only the tests that use it, at their
    // connect; so this wait is bounded and does not decide the start.
    const std::vector<int> listeners = listeners_in_settings();
    eventually([&] { return !running() || std::all_of(listeners.begin(), listeners.end(), tcp_port_listening); },
               std::chrono::seconds(20));
    return running();
  }

  // The listening ports config.json turns on now, the WebSocket server's and
  // the instrument server's (tests and the program may have changed them
  // since the first start).
  std::vector<int> listeners_in_settings() const {
    std::vector<int> ports;
    try {
      const Json app = Json::parse(whole_file(folder_ / "config.json")).at("app");
      if (app.value("wsEnabled", false) && app.at("wsPort").is_number_integer()) ports.push_back(app.at("wsPort").get<int>());
      if (app.value("deviceTcpServer", false) && app.at("deviceTcpPort").is_number_integer()) {
        ports.push_back(app.at("deviceTcpPort").get<int>());
      }
    } catch (const std::exception&) {
      // A config the test made unreadable on purpose: only the ready line counts.
    }
    return ports;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGINT, then waits for the end: its exit status (128+signal when killed),
  // or none when it did not end within `limit` (it is killed then).
  std::optional<int> interrupt(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return signal_and_wait(SIGINT, limit);
  }

  // SIGTERM, as `systemctl stop` sends it, then waits like `interrupt`.
  std::optional<int> terminate(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return signal_and_wait(SIGTERM, limit);
  }

  std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds limit) {
    if (!running()) return exit_status_;
    ::kill(pid_, signal);
    if (eventually([&] { return !running(); }, limit)) return exit_status_;
    kill_hard();
    return std::nullopt;
  }

  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }

  std::optional<int> exit_status() const { return exit_status_; }
  std::string output() const { return whole_file(folder_ / "out.log"); }
  std::string log(const std::string& name) const { return whole_file(folder_ / "logs" / name); }
  // Waits until the log file `name` holds `text` (lines below warning are
  // flushed within a fraction of a second).
  bool log_shows(const std::string& name, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return test::wait_for_file_text(folder_ / "logs" / name, text, limit);
  }
  fs::path binary() const { return binary_; }
  // The running program's process id (-1 when it is not running).
  pid_t pid() const { return pid_; }

 private:
  std::size_t entries_of(const char* folder) const {
    if (pid_ <= 0) return 0;
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/" + folder, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  fs::path folder_;
  fs::path binary_;
  GatewayPorts ports_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::map<std::string, std::string> environment_;
  std::vector<std::pair<std::string, std::string>> mounts_;
};

}  // namespace quillon::e2e
