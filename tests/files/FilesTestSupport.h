#pragma once
// The gateway's own TCP link to a simulated instrument on loopback, with the
// protocol object over it: what every disk-view and transfer test talks to.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Instrument.h"
#include "TCPMonitor.h"
#include "Subprocess.h"
#include "TcpDialer.h"
#include "TestSupport.h"
#include "connectionHelper.h"

namespace quillon::test {

class SimOverTcp {
 public:
  explicit SimOverTcp(sim::InstrumentConfig cfg = {}) {
    const int port = free_tcp_port();
    TcpServerSettings s;
    s.port = [port] { return port; };
    s.bindAddress = "127.0.0.1";
    s.pass = std::chrono::milliseconds(20);
    s.link.drainPause = std::chrono::milliseconds(10);
    server = std::make_unique<TCPMonitor>(
        [this](std::shared_ptr<TCPConnection> l) {
          std::lock_guard lock(m);
          arrived = std::move(l);
          cv.notify_all();
        },
        s);
    server->restart();
    instrument = std::make_shared<sim::Instrument>(cfg);
    dialer = std::make_unique<sim::TcpDialer>(instrument, port);
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived != nullptr; });
    link = arrived;
    if (link) helper = std::make_shared<connectionHelper>(link);
  }
  ~SimOverTcp() {
    if (dialer) dialer->stop();
    if (server) server->stop();
  }
  sim::Instrument& sim() { return *instrument; }

  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<TCPConnection> arrived;
  std::unique_ptr<TCPMonitor> server;
  std::shared_ptr<sim::Instrument> instrument;
  std::unique_ptr<sim::TcpDialer> dialer;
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
