#pragma once
// Facts about the host the service runs on: free ports, where the program
// and its asset files are, and environment values. No state, no logging.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillon {

// argv[0] of this process, as the program was started.
std::string program_start_path();

// False for a test run: the start path contains "test".
bool is_running_as_executable();
bool is_running_as_executable(const std::string& start_path);

// The folder that holds `version`, `commitID` and the other asset files:
// "assets" beside the built executable, the source tree's "assets" folder
// in a test run.
std::filesystem::path getAssetsPath();

// The built program's resolved path; in a test run, this source file.
std::filesystem::path getExecutedPath();

// First line of `env_file` that begins with `var_name` gives the text after
// its first "=" up to any further "=", trimmed; else the process
// environment's non-empty value; else "". Never fails.
std::string get_env_variable(const std::string& var_name);
std::string get_env_variable(const std::string& var_name, const std::filesystem::path& env_file);

// The start port when free, else the next free one upward (from 3000 on
// when below it). Throws std::runtime_error("No available ports found").
int get_available_port(int start_port, const std::vector<int>& excluded = {});
int get_available_port(int start_port, const std::vector<int>& excluded, const std::function<bool(int)>& is_free);

// Linux: the port is taken when a TCP socket (IPv4 or IPv6) listens on it.
bool is_port_free(int port);
bool is_port_free(int port, const std::filesystem::path& proc_root);

// "Warning. <default> is unavailable using <substitute> instead." on standard output.
void logDefaultPortUnavailable(const std::string& defaultPort, const std::string& substitutePort);

}  // namespace quillon
