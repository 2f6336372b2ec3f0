#pragma once
// The gateway's own TCP link to a simulated instrument on loopback, with the
// protocol object over it: what every disk-view and transfer test talks to.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Device/protocol/connectionHelper.h"
#include "core/Subprocess.h"
#include "sim/GatewayTcpLink.h"
#include "support/TestSupport.h"

namespace quillon::test {

class SimOverTcp {
 public:
  explicit SimOverTcp(sim::InstrumentConfig cfg = {}, ProtocolOptions options = {})
      : gateway(std::make_shared<sim::Instrument>(cfg)), link(gateway.link) {
    if (link) helper = std::make_shared<connectionHelper>(link, nullptr, std::move(options));
  }
  sim::Instrument& sim() { return gateway.instrument(); }

  sim::GatewayTcpLink gateway;
  std::shared_ptr<TCPConnection> link;
  std::shared_ptr<connectionHelper> helper;
};

// Exit status and output of a standard tool run on `file` (argument vector,
// no shell); -1 when it could not run.
inline std::pair<int, std::string> run_tool(std::vector<std::string> argv) {
  auto r = run_command(argv, std::chrono::seconds(60));
  return {r.started && !r.timed_out ? r.exit_status : -1, r.output + r.error};
}

// Byte-exact comparison that reports sizes and the first difference instead
// of dumping whole files.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << ", first difference at " << i;
}

}  // namespace quillon::test
