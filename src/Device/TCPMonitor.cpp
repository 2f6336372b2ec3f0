/*
 * Listens for instruments on one thread and gives each accepted socket a worker thread that builds
 * the link and runs the handler. The accept loop also reaps: on every pass it shuts down overdue
 * links, joins finished workers and forgets closed sockets. The mutex guards the port, the socket
 * list and the worker list, and no thread is joined while it is held. stop() ends the loop before
 * it touches the sockets and workers, and restart() begins with it.
 */
#include "TCPMonitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Logger.h"

namespace quillon {

TCPMonitor::TCPMonitor(Handler connectedHandler, TcpServerSettings settings)
    : connectedHandler_(std::move(connectedHandler)), settings_(std::move(settings)) {}

TCPMonitor::~TCPMonitor() { stop(); }

std::optional<int> TCPMonitor::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::size_t TCPMonitor::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& s : connections_) n += !s->closed();
  return n;
}

void TCPMonitor::restart() {
  stop();
  logger().info("general", "starting tcp connections");
  // Asked for outside the lock, because the setting is a caller's function.
  const int port = settings_.port();
  {
    std::lock_guard lock(mutex_);
    port_ = port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logger().error("TCP monitoring", std::string("socket: ") + std::strerror(errno));
    return;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, settings_.bindAddress.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    const int e = errno;
    ::close(fd);
    logger().error("TCP monitoring", "cannot listen on " + settings_.bindAddress + ":" + std::to_string(port) + ": " +
                                         std::strerror(e));
    return;
  }
  // Set before the thread starts; otherwise _run could see false and end at once.
  running_.store(true);
  monitor_thread_ = std::thread([this, fd] { _run(fd); });
}

void TCPMonitor::stop() {
  if (!running_.load()) {
    // A joinable thread must be joined before it is assigned again or destroyed.
    if (monitor_thread_.joinable()) monitor_thread_.join();
    return;
  }
  logger().info("general", "stopping tcp connections");
  running_.store(false);
  // The accept thread goes first, so no socket or worker can be added after the lists are emptied.
  // The workers are joined further down, so a handler must not call stop() itself.
  if (monitor_thread_.joinable()) monitor_thread_.join();
  std::vector<std::shared_ptr<TcpSocket>> sockets;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(connections_);
  }
  for (auto& s : sockets) s->close();
  reap_workers(true);
}

void TCPMonitor::_run(int listenFd) {
  while (running_.load()) {
    try {
      reap_workers(false);
      pollfd p{listenFd, POLLIN, 0};
      // The wait is bounded so that a cleared running_ is noticed within about one pass, 100 ms by
      // default.
      int r = ::poll(&p, 1, static_cast<int>(settings_.pass.count()));
      if (r <= 0) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EINTR && errno != EAGAIN) logger().error("TCP monitoring", std::strerror(errno));
        continue;
      }
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      const std::string who = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
      auto socket = std::make_shared<TcpSocket>(fd, who);
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(socket);
      }
      logger().info("general", "\nNew connection from", who);
      if (connectedHandler_) hand_on(socket);
    } catch (const std::exception& e) {
      logger().error("TCP monitoring", e.what());
    }
  }
  ::close(listenFd);
}

void TCPMonitor::hand_on(std::shared_ptr<TcpSocket> socket) {
  // Shared with the thread, because the Worker itself is moved into the list while the thread may
  // already be running, or even finished.
  auto done = std::make_shared<std::atomic<bool>>(false);
  Worker w;
  w.socket = socket;
  w.done = done;
  w.deadline = std::chrono::steady_clock::now() + settings_.identifyDeadline;
  w.thread = std::thread([this, socket, done] {
    try {
      // Built on the worker because the constructor sleeps twice while draining, which would hold
      // up the accept loop.
      auto link = std::make_shared<TCPConnection>(socket, settings_.link);
      connectedHandler_(link);
    } catch (const std::exception& e) {
      logger().error("TCP monitoring", "new link from " + socket->peer() + ":", e.what());
    }
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  workers_.push_back(std::move(w));
}

void TCPMonitor::reap_workers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Closing makes the worker's next read or write throw Disconnected, so it can finish. It
      // stays listed until done is set, and `expired` keeps the warning and the close from
      // repeating on each pass.
      if (!it->done->load() && !it->expired && now >= it->deadline) {
        logger().warning("TCP monitoring", "link from " + it->socket->peer() + " not identified in time, closing it");
        it->expired = true;
        it->socket->close();
      }
      if (it->done->load() || all) {
        // The iterator steps on before its node moves to the other list.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
    // Sockets whose link found the peer gone are dropped here.
    std::erase_if(connections_, [](const auto& s) { return s->closed(); });
  }
  // Joined without the lock, so port() and open_connections() need not wait for a slow worker.
  // Unless `all` is set, these workers have already set done, so the join is short.
  for (auto& w : finished) {
    if (all && !w.done->load()) w.socket->close();
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace quillon
