#pragma once
// Serves one instrument over a byte stream (socket or pseudo-terminal
// master): frames commands, asks the instrument, writes the planned reply
// (pieces, gaps, byte rate, drops). Owns the descriptor.
#include <atomic>
#include <memory>
#include <thread>

#include "sim/Instrument.h"

namespace quillon::sim {

class StreamServer {
 public:
  StreamServer(std::shared_ptr<Instrument> instrument, int fd);
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  void stop();
  // The instrument dropped the link, or the peer closed it.
  bool closed() const { return closed_.load(); }

 private:
  void run();
  bool send_all(const char* data, std::size_t n);
  void close_fd();

  std::shared_ptr<Instrument> instrument_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace quillon::sim
