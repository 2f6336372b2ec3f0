#pragma once
// Serves one instrument over a byte stream (socket or pseudo-terminal
// master): frames commands, asks the instrument, writes the planned reply
// (pieces, gaps, byte rate, drops). Owns the descriptor. Its thread blocks
// on the stream and a wake descriptor, so an idle instrument never wakes.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "sim/Instrument.h"

namespace quillon::sim {

class StreamServer {
 public:
  // `on_closed` runs once, on the serving thread or in stop(), when the
  // stream ends (peer gone, instrument dropped it, or stopped).
  StreamServer(std::shared_ptr<Instrument> instrument, int fd, std::function<void()> on_closed = {});
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  void stop();
  // The instrument dropped the link, or the peer closed it.
  bool closed() const { return closed_.load(); }

 private:
  void run();
  bool send_all(const char* data, std::size_t n);
  // Waits up to `ms` (-1: no limit) for `events` on the stream (0: none, a
  // pause), or for stop(); false when stopped.
  bool wait_for(short events, int ms);
  void close_fd();

  std::shared_ptr<Instrument> instrument_;
  int fd_;
  int wake_;  // eventfd that stop() signals
  std::function<void()> on_closed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace quillon::sim
