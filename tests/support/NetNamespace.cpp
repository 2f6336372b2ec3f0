/*
 * Each object owns a named network namespace joined to the test's own by a veth pair, with names
 * and addresses derived from the process id and a small serial so that parallel test processes
 * keep apart. The constructor clears leftovers, then builds the pair step by step and undoes it
 * all if a step fails. Programs enter through the ip tool, while a listening socket is made by a
 * thread that enters for a moment. The plain helpers for starting a logged process and waiting on
 * a port work without a namespace too.
 */
#include "support/NetNamespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/Subprocess.h"

namespace quillon::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "qtest-";

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Hands back the result unjudged, for clean-up where a missing namespace or link is normal; steps
// that must succeed go through ip_or_throw.
CommandResult ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ip_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, std::chrono::seconds(20));
}

void ip_or_throw(const std::vector<std::string>& args) {
  CommandResult r = ip(args);
  if (!r.started || r.exit_status != 0) {
    std::string line = "ip";
    for (const auto& a : args) line += " " + a;
    throw std::runtime_error(line + " failed: " + r.error + r.output);
  }
}

std::string v4_text(std::uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Namespaces whose test process is gone (killed before its clean-up).
void remove_stale() {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/run/netns", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.rfind(kPrefix, 0) != 0) continue;
    // For "qtest-1234-1" atoi stops at the second dash and gives 1234; a name without a number
    // gives 0 and is left alone.
    const pid_t owner = static_cast<pid_t>(std::atoi(entry.c_str() + std::string(kPrefix).size()));
    // Signal 0 only asks whether the process exists. Just ESRCH proves it gone; a refusal for lack
    // of permission means it still lives.
    if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) ip({"netns", "del", entry});
  }
}

}  // namespace

std::string net_namespace_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root (run as root, as CI does)";
  if (ip_program().empty()) return "the ip tool (iproute2) is not installed";
  return "";
}

NetNamespace::NetNamespace() {
  if (const std::string why = net_namespace_unavailable(); !why.empty()) throw std::runtime_error(why);
  remove_stale();
  static std::atomic<unsigned> made{0};
  // Serials repeat after four objects, and the constructor deletes a namespace that already has
  // its name. An object must therefore be gone before the fourth one after it is made.
  const unsigned serial = made.fetch_add(1) % 4;
  const auto pid = static_cast<unsigned>(::getpid());
  name_ = kPrefix + std::to_string(pid) + "-" + std::to_string(serial);
  // Interface names stay within 15 characters.
  outside_if_ = "qo" + std::to_string(pid % 10000000) + "x" + std::to_string(serial);
  inside_if_ = "qi" + std::to_string(pid % 10000000) + "x" + std::to_string(serial);
  // One /30 per (process, object): 10.0.0.0/8 holds 2^22 of them.
  slot_ = pid * 4 + serial;
  const std::uint32_t net = (10u << 24) | ((slot_ % (1u << 22)) << 2);
  outside_ = v4_text(net + 1);
  inside_ = v4_text(net + 2);
  try {
    ip({"netns", "del", name_});  // a leftover of an earlier process with this id
    ip_or_throw({"netns", "add", name_});
    ip_or_throw({"link", "add", outside_if_, "type", "veth", "peer", "name", inside_if_, "netns", name_});
    ip_or_throw({"addr", "add", outside_ + "/30", "dev", outside_if_});
    ip_or_throw({"link", "set", outside_if_, "up"});
    ip_or_throw({"-n", name_, "addr", "add", inside_ + "/30", "dev", inside_if_});
    ip_or_throw({"-n", name_, "link", "set", inside_if_, "up"});
    ip_or_throw({"-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the half-built parts
    // are removed here.
    remove();
    throw;
  }
}

NetNamespace::~NetNamespace() { remove(); }

void NetNamespace::remove() {
  // Deleting the namespace deletes the pair with its inside end.
  ip({"netns", "del", name_});
  // A process or socket still inside keeps the namespace alive after its name is deleted; removing
  // the outside end takes the pair away even then. Otherwise this fails, which is ignored.
  ip({"link", "del", outside_if_});
}

std::string NetNamespace::routed_address(int index, bool answered) {
  if (index < 1 || index > 6) throw std::invalid_argument("routed_address: index 1..6");
  const std::uint32_t block = (100u << 24) | (64u << 16) | ((slot_ % (1u << 19)) << 3);
  // One route covers the whole block, and adding it a second time would fail.
  if (!routed_) {
    ip_or_throw({"route", "add", v4_text(block) + "/29", "via", inside_});
    routed_ = true;
  }
  const std::string address = v4_text(block + static_cast<std::uint32_t>(index));
  if (answered) {
    ip_or_throw({"-n", name_, "addr", "replace", address + "/32", "dev", "lo"});
  } else {
    // A blackhole drops packets without a reply, so a connection attempt hangs until it times out
    // instead of being refused.
    ip_or_throw({"-n", name_, "route", "replace", "blackhole", address + "/32"});
  }
  return address;
}

std::string NetNamespace::inside_address_v6() {
  if (!inside6_.empty()) return inside6_;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "fd51:7100:%x:%x::", (slot_ >> 16) & 0xffff, slot_ & 0xffff);
  // With nodad the address skips duplicate detection and can be bound at once. Slot 4937 gives
  // fd51:7100:0:1349::1 outside and ::2 inside.
  ip_or_throw({"addr", "add", std::string(prefix) + "1/64", "dev", outside_if_, "nodad"});
  ip_or_throw({"-n", name_, "addr", "add", std::string(prefix) + "2/64", "dev", inside_if_, "nodad"});
  inside6_ = std::string(prefix) + "2";
  return inside6_;
}

std::vector<std::string> NetNamespace::command(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{ip_program(), "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

pid_t NetNamespace::spawn(const std::vector<std::string>& argv, const fs::path& output) const {
  return spawn_logged(command(argv), output);
}

// Returns as soon as the child is forked; the caller owns the process id and must wait for it. A
// program that cannot be run shows only as exit status 127.
pid_t spawn_logged(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<std::string> full = argv;
  std::vector<char*> args;
  // The pointers lead into `full`, which must stay unchanged until execv. All strings are prepared
  // before the fork, because a child forked from a threaded process must not allocate memory.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string out = output.string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier runs when a program is started again on the same file.
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null < 0 || log < 0) ::_exit(127);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The caller owns the returned descriptor. A socket stays in the namespace it was created in, so
// any thread can accept on it afterwards.
int NetNamespace::listen_tcp(int port) const {
  int fd = -1;
  std::string failure;
  // Only this short-lived thread enters the namespace.
  std::thread maker([&] {
    const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      failure = "cannot enter namespace " + name_ + ": " + std::strerror(errno);
      if (ns >= 0) ::close(ns);
      return;
    }
    ::close(ns);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, inside_.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      failure = "cannot listen on " + inside_ + ":" + std::to_string(port) + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  });
  // Joining first makes `fd` and `failure` readable here without a lock.
  maker.join();
  if (fd < 0) throw std::runtime_error(failure);
  return fd;
}

bool wait_tcp(const std::string& address, int port, bool open, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // A fresh socket for each try, since one whose connect failed cannot be relied on for another.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<unsigned short>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected == open) return true;
    // Checked after the attempt, so even a limit of 0 seconds tries once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quillon::test
