#pragma once
// The server that networked instruments connect to. Each arriving link is
// identified on a worker of its own with an overall deadline, so one silent
// or chatty peer cannot hold back later instruments.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device/links/TCPConnection.h"
#include "core/WakeCounter.h"

namespace quillon {

struct TcpServerSettings {
  // The instrument port setting, read at every start.
  std::function<int()> port = [] { return 8888; };
  std::string bindAddress = "0.0.0.0";
  // How often the accept loop looks at overdue workers and hung-up arrivals
  // while any are there; with none it sleeps until an arrival, a finished
  // worker or the stop wakes it.
  std::chrono::milliseconds pass{100};
  // A link whose hand-on (drain, identification, device creation) has not
  // returned by then is shut down; above the worst case of an instrument that
  // answers "?" to every try of both identification queries.
  std::chrono::milliseconds identifyDeadline{180000};
  // Links identified at once; later arrivals wait, the newest first, so a
  // crowd of silent peers that came earlier does not hold back an instrument.
  std::size_t maxIdentifying = 64;
  // Arrivals waiting beyond this are closed, the oldest first.
  std::size_t maxWaiting = 4096;
  // Pause after accept fails for want of descriptors or memory, doubling up
  // to maxAcceptBackoff while it keeps failing.
  std::chrono::milliseconds acceptBackoff{100};
  std::chrono::milliseconds maxAcceptBackoff{2000};
  TcpLinkSettings link;
};

class TCPMonitor {
 public:
  using Handler = std::function<void(std::shared_ptr<TCPConnection>)>;

  explicit TCPMonitor(Handler connectedHandler = nullptr, TcpServerSettings settings = {});
  ~TCPMonitor();
  TCPMonitor(const TCPMonitor&) = delete;
  TCPMonitor& operator=(const TCPMonitor&) = delete;

  // Stops a running server, then listens again on the port setting. A port
  // that cannot be bound is logged and leaves the server stopped. Restart and
  // stop run one at a time, whichever threads call them.
  void restart();
  // Stops accepting and closes every accepted socket.
  void stop();
  bool running() const { return running_.load(); }
  std::optional<int> port() const;
  // Why the last start did not listen; none after a start that did.
  std::optional<std::string> start_problem() const;
  // Accepted sockets still open.
  std::size_t open_connections() const;
  // Accepted sockets still noted, open or not yet let go of.
  std::size_t noted_sockets() const;
  // Links being identified, and arrivals waiting for their turn.
  std::size_t identifying() const;
  std::size_t waiting() const;
  // Accepts that failed for want of descriptors or memory, since the start.
  int accept_failures() const { return acceptFailures_.load(); }

 private:
  struct Worker {
    std::thread thread;
    // Weak: a refused link is closed as soon as its worker lets it go.
    std::weak_ptr<TcpSocket> socket;
    std::string peer;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<std::atomic<bool>> done;
    bool expired = false;
  };
  void start_locked();
  void stop_locked();
  void _run(int listenFd);
  // Accepts one arrival; false when accept failed for want of resources.
  bool accept_one(int listenFd);
  void pause_accepting(std::chrono::milliseconds pause);
  // Lets waiting arrivals start while there is room; drops hung-up ones.
  void start_waiting();
  void hand_on(std::shared_ptr<TcpSocket> socket);
  void reap_workers(bool all);
  // The loop's wait: a pass while workers or arrivals need looking at (or
  // nothing could wake it), else none.
  int loop_wait_ms() const;

  Handler connectedHandler_;
  TcpServerSettings settings_;
  std::atomic<bool> running_{false};
  std::optional<int> port_;
  std::optional<std::string> start_problem_;
  // Held across a whole restart or stop; taken before mutex_.
  std::mutex control_mutex_;
  std::thread monitor_thread_;
  // Guards the port, the socket lists and the workers.
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  // Every accepted socket, for counting and closing at stop; the owners are
  // the links (and `kept_` when there is no handler).
  std::vector<std::weak_ptr<TcpSocket>> connections_;
  std::vector<std::shared_ptr<TcpSocket>> kept_;
  std::deque<std::shared_ptr<TcpSocket>> waiting_;  // newest at the front
  std::list<Worker> workers_;
  bool waitingFullLogged_ = false;
  std::atomic<int> acceptFailures_{0};
  // Polled by the accept loop beside the port; woken by finished workers,
  // ended sockets (which may outlive the monitor, hence shared) and the stop.
  std::shared_ptr<WakeCounter> wake_ = std::make_shared<WakeCounter>();
};

}  // namespace quillon
