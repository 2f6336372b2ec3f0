#pragma once
// An instrument that dials the gateway's instrument port, as networked
// instruments do, and then answers commands on that connection.
#include <memory>
#include <string>

#include "sim/Instrument.h"
#include "sim/StreamServer.h"

namespace quillon::sim {

class TcpDialer {
 public:
  // Connects at once; throws std::runtime_error when nobody listens.
  TcpDialer(std::shared_ptr<Instrument> instrument, int port, const std::string& host = "127.0.0.1");
  void stop() { server_->stop(); }
  bool closed() const { return server_->closed(); }
  Instrument& instrument() { return *instrument_; }

 private:
  std::shared_ptr<Instrument> instrument_;
  std::unique_ptr<StreamServer> server_;
};

}  // namespace quillon::sim
