#include "core/HostHelpers.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  std::size_t end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return p;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute : canonical;
}

fs::path own_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// The start path made absolute with links resolved; a bare name found on
// the search path does not name a file in the working folder, so the
// kernel's record of the executable serves then.
fs::path resolved_start_path() {
  std::string start = program_start_path();
  if (!start.empty()) {
    fs::path p = resolved(start);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return own_executable();
}

}  // namespace

std::string program_start_path() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

bool is_running_as_executable(const std::string& start_path) {
  // A C++ build has no source form; test programs carry "test" in their path.
  return start_path.find("test") == std::string::npos;
}

bool is_running_as_executable() { return is_running_as_executable(program_start_path()); }

fs::path getAssetsPath() {
  if (is_running_as_executable()) return resolved_start_path().parent_path() / "assets";
  return resolved(fs::path(QUILLON_HOST_HELPERS_SOURCE)).parent_path().parent_path().parent_path() / "assets";
}

fs::path getExecutedPath() {
  if (is_running_as_executable()) return resolved_start_path();
  return resolved(fs::path(QUILLON_HOST_HELPERS_SOURCE));
}

std::string get_env_variable(const std::string& var_name, const fs::path& env_file) {
  try {
    std::ifstream in(env_file);
    if (in) {
      std::string line;
      while (std::getline(in, line)) {
        if (line.compare(0, var_name.size(), var_name) != 0) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) break;  // such a line leaves the file to the environment
        std::size_t next = line.find('=', eq + 1);
        return trim(line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
      }
    }
  } catch (...) {
  }
  const char* value = std::getenv(var_name.c_str());
  if (value && *value) return value;
  return "";
}

std::string get_env_variable(const std::string& var_name) { return get_env_variable(var_name, "/etc/environment"); }

bool is_port_free(int port, const fs::path& proc_root) {
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc_root / table);
    if (!in) continue;  // no IPv6 on this host
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return false;
    }
  }
  return true;
}

bool is_port_free(int port) { return is_port_free(port, "/proc"); }

void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort) {
  std::cout << "Warning. " << defaultPort << " is unavailable using " << substitutePort << " instead." << std::endl;
}

int get_available_port(int start_port, const std::vector<int>& excluded) {
  return get_available_port(start_port, excluded, [](int port) { return is_port_free(port); });
}

int get_available_port(int start_port, const std::vector<int>& excluded, const std::function<bool(int)>& is_free) {
  int candidate = start_port;
  while (candidate <= 65535) {
    bool skip = false;
    for (int e : excluded) skip = skip || e == candidate;
    if (!skip && candidate >= 0 && is_free(candidate)) {
      if (candidate != start_port) logDefaultPortUnavailable(std::to_string(start_port), std::to_string(candidate));
      return candidate;
    }
    candidate = candidate < 3000 ? 3000 : candidate + 1;
  }
  throw std::runtime_error("No available ports found");
}

}  // namespace quillon
