// Epoll load generator for HTTP/1.0 servers on 127.0.0.1: each client opens
// a connection, sends one fixed request, reads the reply to the close and
// starts again. Every run is bounded by time and by a request count.
// Prints one line: requests/s, p50/p99 latency, failures, reply size.
//
//   http_load --port P --body FILE [--clients 64] [--threads 2] [--seconds 5]
//             [--max-requests N] [--expect TEXT] [--sequential] [--sources 4]
//
// The clients come from --sources loopback addresses (127.0.0.1, .2, ...),
// as from several hosts, so a per-address connection bound of the server
// under test is not what is measured.
// --sequential drives one client, one request at a time (latency of a
// single caller); --expect names a text every good reply body holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string request;
  std::string expect;
  int clients = 64;
  int threads = 2;
  double seconds = 5;
  long long maxRequests = 10'000'000;
  int sources = 4;
};

struct Totals {
  std::vector<double> latenciesMs;
  long long failures = 0;
  std::size_t lastReplyBytes = 0;
};

// One client's connection in flight.
struct Client {
  int fd = -1;
  sockaddr_in source{};
  std::size_t sent = 0;
  std::string reply;
  Clock::time_point began;
};

bool reply_is_good(const std::string& reply, const std::string& expect) {
  const bool ok = reply.rfind("HTTP/1.0 200", 0) == 0 || reply.rfind("HTTP/1.1 200", 0) == 0;
  const std::size_t bodyAt = reply.find("\r\n\r\n");
  if (!ok || bodyAt == std::string::npos || bodyAt + 4 >= reply.size()) return false;
  return expect.empty() || reply.find(expect, bodyAt) != std::string::npos;
}

// Runs `clients` connections on one epoll set until `deadline` or until the
// shared request budget is spent.
void run_loop(const Options& options, int firstClient, int clients, Clock::time_point deadline,
              std::atomic<long long>& budget, Totals& totals) {
  const int ep = epoll_create1(0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(options.port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Client> pool(static_cast<std::size_t>(clients));
  for (int k = 0; k < clients; ++k) {
    auto& source = pool[static_cast<std::size_t>(k)].source;
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>((firstClient + k) % options.sources));
  }
  char buffer[65536];

  auto finish = [&](Client& c, bool good) {
    if (c.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    if (good) {
      totals.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.began).count());
      totals.lastReplyBytes = c.reply.size();
    } else {
      ++totals.failures;
    }
  };
  auto start = [&](Client& c) {
    if (Clock::now() >= deadline || budget.fetch_sub(1) <= 0) return false;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return false;
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is chosen at connect, per destination, not at bind.
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&c.source), sizeof c.source) != 0) {
      finish(c, false);
      return true;
    }
    c.sent = 0;
    c.reply.clear();
    c.began = Clock::now();
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
      finish(c, false);
      return true;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
  };

  int active = 0;
  for (auto& c : pool) active += start(c) ? 1 : 0;
  std::vector<epoll_event> events(static_cast<std::size_t>(clients));
  while (active > 0) {
    const int n = epoll_wait(ep, events.data(), clients, 100);
    if (n < 0 && errno != EINTR) break;
    // A server that stops answering still ends the run: past the deadline
    // by a second, whatever is open counts as failed.
    if (Clock::now() > deadline + std::chrono::seconds(1)) {
      for (auto& c : pool) {
        if (c.fd >= 0) {
          finish(c, false);
          --active;
        }
      }
      break;
    }
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      bool done = false;
      bool good = false;
      if (c.sent < options.request.size() && (events[i].events & EPOLLOUT)) {
        ssize_t w = ::send(c.fd, options.request.data() + c.sent, options.request.size() - c.sent, MSG_NOSIGNAL);
        if (w > 0) {
          c.sent += static_cast<std::size_t>(w);
          if (c.sent == options.request.size()) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.ptr = &c;
            epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
        } else if (w < 0 && errno != EAGAIN) {
          done = true;
        }
      }
      if (!done && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        while (true) {
          ssize_t r = ::recv(c.fd, buffer, sizeof buffer, 0);
          if (r > 0) {
            c.reply.append(buffer, static_cast<std::size_t>(r));
            continue;
          }
          if (r == 0) {
            done = true;
            good = c.sent == options.request.size() && reply_is_good(c.reply, options.expect);
          } else if (errno != EAGAIN) {
            done = true;
          }
          break;
        }
      }
      if (done) {
        finish(c, good);
        if (!start(c)) --active;
      }
    }
  }
  ::close(ep);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string body;
  bool sequential = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") options.port = std::stoi(value());
    else if (a == "--body") body = read_file(value());
    else if (a == "--clients") options.clients = std::max(1, std::stoi(value()));
    else if (a == "--threads") options.threads = std::max(1, std::stoi(value()));
    else if (a == "--seconds") options.seconds = std::stod(value());
    else if (a == "--max-requests") options.maxRequests = std::stoll(value());
    else if (a == "--expect") options.expect = value();
    else if (a == "--sequential") sequential = true;
    else if (a == "--sources") options.sources = std::clamp(std::stoi(value()), 1, 250);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (options.port <= 0 || body.empty()) {
    std::fprintf(stderr, "usage: http_load --port P --body FILE [--clients 64] [--threads 2] [--seconds 5]\n");
    return 2;
  }
  if (sequential) {
    options.clients = 1;
    options.threads = 1;
  }
  options.threads = std::min(options.threads, options.clients);
  options.request = "POST / HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;

  std::atomic<long long> budget{options.maxRequests};
  const auto began = Clock::now();
  const auto deadline = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<Totals> totals(static_cast<std::size_t>(options.threads));
  std::vector<std::thread> loops;
  int first = 0;
  for (int t = 0; t < options.threads; ++t) {
    const int share = options.clients / options.threads + (t < options.clients % options.threads ? 1 : 0);
    loops.emplace_back([&, t, first, share] {
      run_loop(options, first, share, deadline, budget, totals[static_cast<std::size_t>(t)]);
    });
    first += share;
  }
  for (auto& loop : loops) loop.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

  std::vector<double> all;
  long long failures = 0;
  std::size_t replyBytes = 0;
  for (auto& t : totals) {
    all.insert(all.end(), t.latenciesMs.begin(), t.latenciesMs.end());
    failures += t.failures;
    replyBytes = std::max(replyBytes, t.lastReplyBytes);
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * q))]; };
  std::printf("requests %zu  failures %lld  %.1f req/s  p50 %.3f ms  p99 %.3f ms  reply %zu bytes\n", all.size(),
              failures, all.size() / elapsed, at(0.5), at(0.99), replyBytes);
  return all.empty() ? 1 : 0;
}
