#pragma once
// A network namespace of the test's own, joined to the test's namespace by a
// veth pair on a /30 of 10.0.0.0/8 picked from the process id: a server the
// gateway must reach on an address that is not its own runs inside it. The
// namespace and the pair are removed when the object goes, also when the
// set-up failed half way; ones left by a killed test process are removed by
// the next one. Works in a plain root shell and inside a namespace that has
// only loopback (the sealed test run).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::test {

// Why namespaces cannot be made here (not root, no `ip`), or "".
std::string net_namespace_unavailable();

class NetNamespace {
 public:
  // Throws std::runtime_error when a step fails (after removing what was made).
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  const std::string& inside_address() const { return inside_; }   // the server's
  const std::string& outside_address() const { return outside_; } // the test's side

  // A further address of the namespace's, on a /29 of 100.64.0.0/10 of its
  // own that the test's side routes through the pair (`index` 1..6).
  // `answered`: the namespace has it, so a port without a listener refuses;
  // otherwise every packet to it is dropped there (a silent peer).
  std::string routed_address(int index, bool answered);
  // The inside end's IPv6 address (unique local, on the pair), made at the
  // first call.
  std::string inside_address_v6();

  // `argv` run inside the namespace (the program path first).
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  // Starts `argv` inside, standard output and error appended to `output`;
  // the process id is the program's own.
  pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& output) const;
  // A TCP socket listening on the inside address, made inside the namespace
  // (a socket stays in the namespace it was made in, whichever thread then
  // uses it). `port` 0: any free port. Throws when it cannot be made.
  int listen_tcp(int port = 0) const;

 private:
  void remove();
  std::string name_, outside_if_, inside_if_, outside_, inside_;
  std::uint32_t slot_ = 0;  // this object's number among the test namespaces
  bool routed_ = false;
  std::string inside6_;
};

// Starts `argv` (the program path first) in the test's own namespace,
// standard input from /dev/null, output and errors appended to `output`.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::filesystem::path& output);

// Ends a spawned process: SIGTERM, and SIGKILL when it has not ended within
// a few seconds.
void stop_process(pid_t& pid);

// Waits until a TCP connect to address:port succeeds (true) or fails (false)
// steadily, up to `seconds`.
bool wait_tcp(const std::string& address, int port, bool open, double seconds = 20);

}  // namespace quillon::test
