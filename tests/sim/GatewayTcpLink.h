#pragma once
// A simulated instrument dialling the gateway's own TCP instrument server on
// loopback: the link the server hands on is what tests and benchmarks use.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Device/discovery/TCPMonitor.h"
#include "sim/Instrument.h"
#include "sim/TcpDialer.h"

namespace quillon::sim {

class GatewayTcpLink {
 public:
  // `link` stays null when the instrument did not arrive within `wait`.
  explicit GatewayTcpLink(std::shared_ptr<Instrument> instrument,
                          std::chrono::milliseconds wait = std::chrono::seconds(20));
  ~GatewayTcpLink();
  GatewayTcpLink(const GatewayTcpLink&) = delete;
  GatewayTcpLink& operator=(const GatewayTcpLink&) = delete;

  Instrument& instrument() { return *instrument_; }

  std::shared_ptr<TCPConnection> link;

 private:
  std::mutex mutex_;  // guards arrived_
  std::condition_variable cv_;
  std::shared_ptr<TCPConnection> arrived_;
  std::unique_ptr<TCPMonitor> server_;
  std::shared_ptr<Instrument> instrument_;
  std::unique_ptr<TcpDialer> dialer_;
};

}  // namespace quillon::sim
