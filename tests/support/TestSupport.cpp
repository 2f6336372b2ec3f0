#include "support/TestSupport.h"

#include "support/Eventually.h"

#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quillon::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quillon-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Whether a TCP socket can bind 127.0.0.1:port now (without SO_REUSEADDR, so
// a port still in use or in TIME_WAIT counts as taken).
bool tcp_port_bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// The first port the kernel hands out to outgoing connections.
int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  range >> low;
  return low;
}

// Claims `port` for this process among every test process on the machine:
// a lock on its byte of one shared file, let go when the process ends. Two
// test programs running side by side never get the same port.
bool claim_port_for_this_process(int port) {
  static const int fd = [] {
    const auto file = std::filesystem::temp_directory_path() / "quillon-test-ports.lock";
    return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  }();
  if (fd < 0) return true;  // no shared file: the bind check alone
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = port;
  lock.l_len = 1;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

}  // namespace

// Below the ephemeral range: a port the kernel gave an outgoing connection of
// another test could not be bound by the program the port was chosen for.
int free_tcp_port() {
  constexpr int kFirst = 10000;
  const int low = ephemeral_low();
  if (low - kFirst >= 1000) {
    thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(kFirst, low - 1);
    // One process never gets the same port twice (a broker with two
    // listeners, say), even before the first one is bound.
    static std::mutex handedMutex;
    static std::set<int> handed;
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int candidate = port(pick);
      std::lock_guard lock(handedMutex);
      if (handed.count(candidate) == 0 && tcp_port_bindable(candidate) && claim_port_for_this_process(candidate)) {
        handed.insert(candidate);
        return candidate;
      }
    }
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int bind_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int current_thread_id() { return static_cast<int>(::gettid()); }

bool thread_is_blocked(int thread_id) {
  // The state follows the command name, which ends with the last ')'.
  const std::string stat = read_file("/proc/self/task/" + std::to_string(thread_id) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

std::string case_name(std::string_view label) {
  std::string name(label);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    // Not a measured wait: how often a part that announces nothing is asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool wait_for_file_text(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds limit) {
  return eventually([&] { return read_file(file).find(text) != std::string::npos; }, limit);
}

}  // namespace quillon::test
