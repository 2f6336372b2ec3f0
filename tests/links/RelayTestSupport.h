#pragma once
// A simulated instrument behind its protocol object, and a scripted relay
// connection, for the tests of the cloud relay handler and link.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Device/protocol/connectionHelper.h"
#include "links/NeridaHandler.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"

namespace quillon::test {

struct SimInstrument {
  explicit SimInstrument(sim::InstrumentConfig config = {}) {
    instrument = std::make_shared<sim::Instrument>(config);
    link = std::make_shared<sim::InProcessLink>(instrument);
    ProtocolOptions options;
    options.log = &log;
    options.clock = std::make_shared<FakeClock>();  // pauses take no time
    helper = std::make_shared<connectionHelper>(link, nullptr, options);
  }
  CaptureLog log;
  std::shared_ptr<sim::Instrument> instrument;
  std::shared_ptr<sim::InProcessLink> link;
  std::shared_ptr<connectionHelper> helper;
};

inline sim::InstrumentConfig sim_of_type(const std::string& type, const std::string& serial = "12345") {
  sim::InstrumentConfig c;
  c.type = type;
  c.serial = serial;
  return c;
}

// Records every send; the send numbered `fail_send` (from 0) fails; reads
// hand out the scripted pieces, then time out.
class ScriptedStream : public RelayStream {
 public:
  std::string read_some(std::size_t max, std::chrono::milliseconds) override {
    if (pieces.empty()) throw LinkTimeout("the read timed out");
    std::string piece = pieces.front();
    pieces.pop_front();
    if (piece.size() > max) {
      pieces.push_front(piece.substr(max));
      piece.resize(max);
    }
    return piece;
  }
  void send_all(std::string_view bytes) override {
    if (static_cast<int>(sent.size()) == fail_send) throw LinkSocketError(EPIPE, "send");
    sent.emplace_back(bytes);
  }
  std::deque<std::string> pieces;
  std::vector<std::string> sent;
  int fail_send = -1;
};

inline NeridaHandlerSettings handler_settings(LoggerClass* log, std::string unit = "") {
  NeridaHandlerSettings s;
  s.sharedText = "a";
  s.unitSerial = std::move(unit);
  s.version = "1.2.3";
  s.system = "linux";
  s.log = log;
  s.payloadTimeout = std::chrono::milliseconds(500);
  return s;
}

}  // namespace quillon::test
