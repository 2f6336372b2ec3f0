#pragma once
// An instrument plugged straight into the gateway's link interface, for unit
// tests: no socket, real transaction lock, base reply reading. Silence shows
// as a time-out, a drop as Disconnected.
#include <memory>
#include <string>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/TransactionLock.h"
#include "sim/Instrument.h"

namespace quillon::sim {

class InProcessLink : public ConnectionInterface {
 public:
  explicit InProcessLink(std::shared_ptr<Instrument> instrument, int bufferSize = 64);

  void write(std::string_view command, int timeout, bool add_to_Log = true) override;
  std::string read(int timeout) override;
  void begin_transaction() override { lock_.begin(); }
  void end_transaction() override { lock_.end(); }
  void clear_queue() override;
  bool dropped() const { return dropped_; }
  Instrument& instrument() { return *instrument_; }

 private:
  std::shared_ptr<Instrument> instrument_;
  TransactionLock lock_;
  std::string input_;
  std::string output_;
  std::vector<std::size_t> pieces_;  // split replies: piece boundaries still queued
  bool dropped_ = false;
  bool delivered_ = false;
};

}  // namespace quillon::sim
