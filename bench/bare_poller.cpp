// The reference for the polling cost: a bare poller of the gateway's design
// and nothing else. Instruments dial in as they do to the gateway's instrument
// port; each gets a thread of its own that drains the link, asks the type
// once (at most 64 at a time, as the gateway identifies them), then every
// second sends the command sequence the gateway sends to
// that model, one blocking exchange at a time (send, poll, receive up to the
// end of the reply), with the gateway's 4 ms pause after each. No parsing,
// no logging, no storage. Listens on 127.0.0.1 only and runs until
// SIGINT/SIGTERM; once a second it prints
//
//   polling N rounds R failed F
//
// (instruments polled now, rounds completed and rounds that failed or could
// not begin in their second, since the start).
//
//   bare_poller --port P
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Per model, the commands of one polling round, in the gateway's order.
const std::map<std::string, std::vector<std::string>>& rounds() {
  static const std::map<std::string, std::vector<std::string>> table{
      {"870",
       {"#3,A?;", "#1,r?;", "#1,y?;", "#1,M?;", "#1,Z?;", "#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,h?;",
        "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;", "#7,LR;"}},
  };
  return table;
}

// The gateway's bounds: pause after each exchange, reply wait, reply size.
constexpr auto kGap = 4ms;
constexpr int kReplyTimeoutMs = 5000;
constexpr std::size_t kReplyLimit = 6 + 65535;

std::atomic<int> polling{0};
std::atomic<long long> roundsDone{0};
std::atomic<long long> roundsFailed{0};

// As the gateway's instrument server sets them on an accepted socket.
void set_socket_options(int fd) {
  int on = 1, idle = 10, interval = 5, count = 3;
  unsigned int userTimeout = 30000;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

bool send_all(int fd, const std::string& command) {
  std::size_t sent = 0;
  while (sent < command.size()) {
    const ssize_t n = ::send(fd, command.data() + sent, command.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kReplyTimeoutMs) <= 0) return false;
  }
  return true;
}

// A spectrum reply ("#3;", a marker, a 16-bit length and that many bytes) is
// whole at its announced length; any other reply at its closing ';'.
bool reply_complete(const std::string& reply) {
  if (reply.compare(0, 3, "#3;") == 0) {
    if (reply.size() < 4) return false;
    const auto marker = static_cast<unsigned char>(reply[3]);
    if (marker != 32 && marker != 0) return true;
    if (reply.size() < 6) return false;
    const std::size_t length = static_cast<unsigned char>(reply[4]) + 256u * static_cast<unsigned char>(reply[5]);
    return reply.size() >= 6 + length;
  }
  return reply.size() >= 3 && reply.back() == ';';
}

bool exchange(int fd, const std::string& command, std::string& reply) {
  reply.clear();
  if (!send_all(fd, command)) return false;
  char buf[4096];
  while (!reply_complete(reply)) {
    if (reply.size() > kReplyLimit) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kReplyTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Whatever the instrument sent before it was asked, as the gateway drops it.
void drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// As many links identified at once as the gateway's instrument server
// allows; the others wait their turn, so the rounds of a crowd that dialled
// at once begin in batches, as the gateway's do.
std::counting_semaphore<> identifying(64);

void poll_instrument(int fd) {
  set_socket_options(fd);
  std::string reply;
  const std::vector<std::string>* commands = nullptr;
  identifying.acquire();
  // The gateway's drain: a pause, what came before is dropped, a pause.
  std::this_thread::sleep_for(1s);
  drain(fd);
  std::this_thread::sleep_for(1s);
  if (exchange(fd, "#1,U?;", reply) && reply.starts_with("#1,U")) {
    const auto found = rounds().find(reply.substr(4, reply.size() - 5));
    if (found != rounds().end()) commands = &found->second;
  }
  std::this_thread::sleep_for(kGap);
  identifying.release();
  if (!commands) {
    std::fprintf(stderr, "bare_poller: no round for the type reply '%.32s' (%zu bytes), closing\n", reply.c_str(),
                 reply.size());
    ::close(fd);
    return;
  }
  ++polling;
  // The first round begins once the instrument is identified, as in the gateway.
  auto next = Clock::now();
  for (bool alive = true; alive;) {
    std::this_thread::sleep_until(next);
    for (const auto& command : *commands) {
      alive = exchange(fd, command, reply);
      // The gateway's pause between commands, also after the last one.
      std::this_thread::sleep_for(kGap);
      if (!alive) break;
    }
    (alive ? roundsDone : roundsFailed)++;
    // A round that overran its second skips the seconds it could not begin in.
    for (next += 1s; next < Clock::now(); next += 1s) ++roundsFailed;
  }
  --polling;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: bare_poller --port P\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 128) != 0) {
    std::fprintf(stderr, "bare_poller: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  auto report = Clock::now() + 1s;
  for (;;) {
    pollfd p{listenFd, POLLIN, 0};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(report - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait))) > 0) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::thread(poll_instrument, fd).detach();
      } else if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (Clock::now() >= report) {
      std::printf("polling %d rounds %lld failed %lld\n", polling.load(), roundsDone.load(), roundsFailed.load());
      std::fflush(stdout);
      report += 1s;
    }
  }
}
