#pragma once
// The server that networked instruments connect to. Each arriving link is
// identified on a worker of its own with an overall deadline, so one silent
// or chatty peer cannot hold back later instruments.
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TCPConnection.h"

namespace quillon {

struct TcpServerSettings {
  // The instrument port setting, read at every start.
  std::function<int()> port = [] { return 8888; };
  std::string bindAddress = "0.0.0.0";
  // How often the accept loop looks at its flags and at overdue workers.
  std::chrono::milliseconds pass{100};
  // A link whose hand-on (drain, identification, device creation) has not
  // returned by then is shut down; above the worst case of an instrument that
  // answers "?" to every try of both identification queries.
  std::chrono::milliseconds identifyDeadline{180000};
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
  // that cannot be bound is logged and leaves the server stopped.
  void restart();
  // Stops accepting and closes every accepted socket.
  void stop();
  bool running() const { return running_.load(); }
  std::optional<int> port() const;
  // Accepted sockets still open.
  std::size_t open_connections() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<TcpSocket> socket;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<std::atomic<bool>> done;
    bool expired = false;
  };
  void _run(int listenFd);
  void hand_on(std::shared_ptr<TcpSocket> socket);
  void reap_workers(bool all);

  Handler connectedHandler_;
  TcpServerSettings settings_;
  std::atomic<bool> running_{false};
  std::optional<int> port_;
  std::thread monitor_thread_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TcpSocket>> connections_;
  std::list<Worker> workers_;
};

}  // namespace quillon
