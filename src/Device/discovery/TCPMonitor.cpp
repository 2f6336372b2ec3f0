/*
 * Runs a listening IPv4 socket on one thread and passes accepted connections on to worker threads.
 * At each pass the loop in _run reaps workers, starts waiting arrivals, then polls the listening
 * socket and the wake counter. An arrival goes into waiting_ and from there to a worker, which
 * builds the link and calls the handler; the loop joins the worker once its done flag is set.
 * control_mutex_ keeps restart and stop apart, while mutex_ guards the shared lists and is
 * released before threads are joined.
 */
#include "Device/discovery/TCPMonitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/Logger.h"
#include "core/ThreadJoin.h"

namespace quillon {

TCPMonitor::TCPMonitor(Handler connectedHandler, TcpServerSettings settings)
    : connectedHandler_(std::move(connectedHandler)), settings_(std::move(settings)) {}

TCPMonitor::~TCPMonitor() { stop(); }

void TCPMonitor::restart() {
  // One lock over both halves, so a stop from another thread cannot slip in between them.
  std::lock_guard control(control_mutex_);
  stop_locked();
  start_locked();
}

void TCPMonitor::stop() {
  std::lock_guard control(control_mutex_);
  stop_locked();
}

std::optional<int> TCPMonitor::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::optional<std::string> TCPMonitor::start_problem() const {
  std::lock_guard lock(mutex_);
  return start_problem_;
}

std::size_t TCPMonitor::open_connections() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& weak : connections_) {
    const auto s = weak.lock();
    // A socket that nobody owns any more fails to lock and adds zero, as does one that is closed
    // but still noted.
    n += s && !s->closed();
  }
  return n;
}

std::size_t TCPMonitor::noted_sockets() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::size_t TCPMonitor::identifying() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // An overdue worker still counts, and still takes up a slot, until its handler returns.
  for (const auto& w : workers_) n += !w.done->load();
  return n;
}

std::size_t TCPMonitor::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void TCPMonitor::start_locked() {
  logger().info("general", "starting tcp connections");
  const int port = settings_.port();
  {
    std::lock_guard lock(mutex_);
    // Set before binding and left alone by stop, so port() gives the port of the last start even
    // when no server runs.
    port_ = port;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logger().error("TCP monitoring", std::string("socket: ") + std::generic_category().message(errno));
    return;
  }
  // Lets a restart bind the port again while connections of the previous run linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, settings_.bindAddress.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    const std::string problem = "cannot listen on " + settings_.bindAddress + ":" + std::to_string(port) + ": " +
                                std::generic_category().message(e);
    logger().error("TCP monitoring", problem);
    std::lock_guard lock(mutex_);
    start_problem_ = problem;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    start_problem_.reset();
  }
  // Must be true before the thread starts, since _run ends as soon as it reads false.
  running_.store(true);
  monitor_thread_ = std::thread([this, fd] { _run(fd); });
}

void TCPMonitor::stop_locked() {
  if (!running_.load()) {
    // start_locked assigns a new thread to monitor_thread_, and assigning over a joinable
    // std::thread ends the program.
    join_unless_self(monitor_thread_);
    return;
  }
  logger().info("general", "stopping tcp connections");
  {
    std::lock_guard lock(mutex_);
    // The flag is atomic, yet it changes under the mutex so that pause_accepting cannot test it,
    // miss the notification and sleep out its whole pause.
    running_.store(false);
  }
  stop_cv_.notify_all();
  wake_->notify();
  // Waiting for the loop first keeps an arrival from being added after the lists are emptied.
  join_unless_self(monitor_thread_);
  std::vector<std::weak_ptr<TcpSocket>> sockets;
  std::vector<std::shared_ptr<TcpSocket>> kept;
  std::deque<std::shared_ptr<TcpSocket>> waiting;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(connections_);
    kept.swap(kept_);
    waiting.swap(waiting_);
  }
  // Closing the sockets before the joins lets handlers that are busy with one fail and return.
  for (auto& weak : sockets) {
    if (auto s = weak.lock()) s->close();
  }
  reap_workers(true);
}

int TCPMonitor::loop_wait_ms() const {
  std::lock_guard lock(mutex_);
  // -1 makes poll wait without limit. With workers present a timeout is needed, since nothing
  // wakes the loop when a deadline passes.
  if (wake_->valid() && workers_.empty() && waiting_.empty()) return -1;
  return static_cast<int>(settings_.pass.count());
}

void TCPMonitor::_run(int listenFd) {
  auto backoff = settings_.acceptBackoff;
  bool starved = false;
  while (running_.load()) {
    try {
      reap_workers(false);
      start_waiting();
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
      int r = ::poll(p, 2, loop_wait_ms());
      if (r > 0 && (p[1].revents & POLLIN)) wake_->drain();
      // A timeout, a signal or a mere wake-up goes back to the top, where workers and waiting
      // arrivals are looked at.
      if (r <= 0 || !(p[0].revents & POLLIN)) continue;
      if (accept_one(listenFd)) {
        if (starved) logger().info("general", "TCP monitoring: accepting again");
        starved = false;
        backoff = settings_.acceptBackoff;
        continue;
      }
      // Out of descriptors or memory: the pending connection stays in the
      // backlog; pause instead of spinning on it.
      ++acceptFailures_;
      if (!starved) logger().error("TCP monitoring", std::string("accept: ") + std::generic_category().message(errno) + ", pausing");
      starved = true;
      pause_accepting(backoff);
      // With the defaults the pauses run 100, 200, 400, 800, 1600 and then 2000 ms, until an
      // accept succeeds and resets them.
      backoff = std::min(backoff * 2, settings_.maxAcceptBackoff);
    } catch (const std::exception& e) {
      logger().error("TCP monitoring", e.what());
    }
  }
  ::close(listenFd);
}

void TCPMonitor::pause_accepting(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  stop_cv_.wait_for(lock, pause, [this] { return !running_.load(); });
}

bool TCPMonitor::accept_one(int listenFd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    // Only these four make the loop back off. Other failures, such as a peer that gave up before
    // it was accepted, return true and the loop polls again.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return false;
    if (e != EINTR && e != EAGAIN && e != ECONNABORTED) logger().error("TCP monitoring", std::generic_category().message(e));
    return true;
  }
  set_instrument_socket_options(fd, settings_.link.deadPeerAfter);
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  const std::string who = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
  // Its note in connections_ goes at the loop's next pass after it ends.
  auto socket = std::make_shared<TcpSocket>(fd, who, [wake = std::weak_ptr<WakeCounter>(wake_)] {
    if (const auto w = wake.lock()) w->notify();
  });
  logger().info("general", "New connection from", who);
  std::lock_guard lock(mutex_);
  connections_.push_back(socket);
  if (!connectedHandler_) {
    // connections_ holds the socket weakly, so without this owner it would be destroyed on return.
    kept_.push_back(socket);
    return true;
  }
  waiting_.push_front(std::move(socket));
  if (waiting_.size() > settings_.maxWaiting) {
    if (!waitingFullLogged_) {
      logger().warning("TCP monitoring", "too many connections waiting for identification, closing the oldest");
      waitingFullLogged_ = true;
    }
    // Arrivals enter at the front, so the back is the oldest: at a limit of 4096, the next arrival
    // closes the one that has waited longest.
    waiting_.back()->close();
    waiting_.pop_back();
  }
  return true;
}

void TCPMonitor::start_waiting() {
  std::vector<std::shared_ptr<TcpSocket>> starting;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return;
    // Peers that hung up while waiting are dropped without a worker.
    std::vector<pollfd> polls;
    polls.reserve(waiting_.size());
    // polls[i] stands for waiting_[i]; the mutex stays held so the indexes keep matching, and the
    // zero timeout below keeps that hold short.
    for (const auto& s : waiting_) polls.push_back(pollfd{s->fd(), POLLRDHUP, 0});
    if (::poll(polls.data(), polls.size(), 0) > 0) {
      std::deque<std::shared_ptr<TcpSocket>> alive;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) waiting_[i]->close();
        else alive.push_back(waiting_[i]);
      }
      waiting_.swap(alive);
    }
    std::size_t busy = 0;
    for (const auto& w : workers_) busy += !w.done->load();
    // With 62 unfinished workers and a limit of 64, two arrivals start, taken from the front.
    while (!waiting_.empty() && busy + starting.size() < settings_.maxIdentifying) {
      starting.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    if (waiting_.empty()) waitingFullLogged_ = false;
  }
  // Done after the lock is released, because hand_on locks mutex_ itself.
  for (auto& socket : starting) hand_on(std::move(socket));
}

void TCPMonitor::hand_on(std::shared_ptr<TcpSocket> socket) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  Worker w;
  w.socket = socket;
  w.peer = socket->peer();
  w.done = done;
  // Counted from here, so time spent in waiting_ does not use up the deadline.
  w.deadline = std::chrono::steady_clock::now() + settings_.identifyDeadline;
  w.thread = std::thread([this, socket = std::move(socket), done]() mutable {
    try {
      auto link = std::make_shared<TCPConnection>(socket, settings_.link);
      connectedHandler_(link);
    } catch (const std::exception& e) {
      logger().error("TCP monitoring", "new link from " + socket->peer() + ":", e.what());
    }
    // A refused peer is owned by nobody now: its socket closes here.
    socket.reset();
    // Set after the socket is let go and before the wake, so the woken loop finds the worker
    // finished.
    done->store(true);
    wake_->notify();  // to be joined, and to let a waiting arrival start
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
      if (!it->done->load() && !it->expired && now >= it->deadline) {
        logger().warning("TCP monitoring", "link from " + it->peer + " not identified in time, closing it");
        // Keeps the warning and the close to one time per worker. The worker stays listed until
        // its handler returns, so the accept loop does not block on joining it.
        it->expired = true;
        if (auto s = it->socket.lock()) s->close();
      }
      if (it->done->load() || all) {
        // it++ steps on before the node moves to the other list, so the iteration stays within
        // workers_.
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
    // Sockets whose link found the peer gone, or that nobody holds, are dropped here.
    std::erase_if(connections_, [](const auto& weak) {
      const auto s = weak.lock();
      return !s || s->closed();
    });
  }
  // Joined outside the mutex, since a handler still running may call a getter that needs it.
  // Unless all is set, these workers have already set done and the join is short.
  for (auto& w : finished) {
    if (all && !w.done->load()) {
      if (auto s = w.socket.lock()) s->close();
    }
    if (w.thread.joinable()) w.thread.join();
  }
}

}  // namespace quillon
