#pragma once
// The presence beacon: every cycle one UDP datagram per IPv4 interface of
// the host, to that interface's broadcast address, carrying one JSON object
// with the service's addresses and ports, so apps on the network find it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Clock.h"
#include "core/JsonText.h"
#include "core/Logger.h"
#include "links/BeaconHostFacts.h"

namespace quillon {

struct BeaconSettings {
  int port = 5000;  // the HTTP API server's
  int broadcast_port = 37020;
  std::chrono::milliseconds broadcast_interval{5000};
  std::string web_ui_address;  // empty while the web front is off
  std::optional<std::string> serial;  // none or empty: the machine serial
  std::optional<int> websocket_port;
  std::optional<std::string> version;
  // The entries a cycle sends to; null: the host's own interfaces. Tests
  // give loopback entries so nothing leaves the host.
  std::function<std::vector<InterfaceEntry>()> interfaces;
  // Where the machine serial's hardware address is looked for (a fixture in tests).
  std::filesystem::path net_class = "/sys/class/net";
  std::chrono::milliseconds stop_wait{2000};
  std::shared_ptr<Clock> clock;  // "timestamp" and the pause between cycles; null: the host clock
  LoggerClass* log = nullptr;
};

class AddressBroadcaster : public std::enable_shared_from_this<AddressBroadcaster> {
 public:
  static std::shared_ptr<AddressBroadcaster> create(BeaconSettings settings);
  ~AddressBroadcaster();

  void start();
  // Any thread; waits for the loop at most `stop_wait`. No datagram leaves after it returns.
  void stop();
  bool is_running() const { return running_.load(); }

  // The datagram of one entry; `addresses` are the cycle's.
  Json beacon_object(const InterfaceEntry& entry, const std::vector<std::string>& addresses) const;
  // The number after the web address's last ":", or none.
  static std::optional<long long> web_ui_port(const std::string& web_ui_address);

  const std::string& serial() const { return serial_; }
  const std::string& platform() const { return platform_; }

 private:
  explicit AddressBroadcaster(BeaconSettings settings);
  std::vector<InterfaceEntry> entries() const;
  void _broadcast_loop();
  void run_cycle(std::uint64_t generation);
  // True while the loop of `generation` is the one that may send.
  bool is_current(std::uint64_t generation);
  void close_socket();
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }

  const BeaconSettings settings_;
  const BeaconHostFacts facts_;
  std::string serial_;
  std::string platform_;
  std::atomic<bool> running_{false};

  std::mutex sock_mutex_;  // guards sock_: no send reaches a closed socket
  int sock_ = -1;

  std::mutex wake_mutex_;  // guards generation_, active_loop_ and loop_ended_; the loop sleeps on wake_
  std::condition_variable wake_;
  std::uint64_t generation_ = 0;  // bumped by every start and stop, so an old loop never sends again
  std::uint64_t active_loop_ = 0;  // the generation of the latest start
  bool loop_ended_ = true;
  std::thread thread_;
};

// A test hook of the running binary: "127.x.y.z:port" sends every datagram
// there instead of to the interfaces; anything else is refused (none).
std::optional<std::pair<InterfaceEntry, int>> loopback_beacon_target(const std::string& text);

}  // namespace quillon
