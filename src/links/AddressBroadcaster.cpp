/*
 * Sends a JSON beacon over UDP for each listed interface from a background thread, until told to
 * stop. Each start takes a new generation number, and a loop may send only while its own number is
 * current and running_ is set. The loop opens the socket, runs a cycle, then sleeps on wake_ for
 * the interval. stop() moves the generation on, wakes the loop, waits a limited time for it to
 * end, then joins or detaches the thread and closes the socket.
 */
#include "links/AddressBroadcaster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/Numbers.h"

namespace quillon {

namespace {

constexpr const char* kLimitedBroadcast = "255.255.255.255";

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::shared_ptr<AddressBroadcaster> AddressBroadcaster::create(BeaconSettings settings) {
  // The constructor is private because start() calls shared_from_this(), which needs an object
  // already owned by a shared_ptr.
  return std::shared_ptr<AddressBroadcaster>(new AddressBroadcaster(std::move(settings)));
}

AddressBroadcaster::AddressBroadcaster(BeaconSettings settings)
    : settings_(std::move(settings)), facts_(settings_.log, settings_.net_class) {
  serial_ = settings_.serial && !settings_.serial->empty() ? *settings_.serial : facts_.get_machine_serial();
  platform_ = BeaconHostFacts::get_platform_info();
}

AddressBroadcaster::~AddressBroadcaster() {
  // A loop thread holds a shared_ptr to this object, so the last reference may be dropped on that
  // very thread, which cannot join itself. Destroying a joinable std::thread would end the
  // process, hence the detach.
  if (thread_.joinable()) thread_.detach();
  close_socket();
}

std::optional<long long> AddressBroadcaster::web_ui_port(const std::string& web_ui_address) {
  if (web_ui_address.empty()) return std::nullopt;
  const std::size_t colon = web_ui_address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parse_int(web_ui_address.substr(colon + 1), 10, NumberSyntax{false, false, false});
  if (!port) return std::nullopt;
  return *port;
}

Json AddressBroadcaster::beacon_object(const InterfaceEntry& entry, const std::vector<std::string>& addresses) const {
  const auto web_port = web_ui_port(settings_.web_ui_address);
  // Whole seconds, cut toward zero as the system clock's count is.
  const auto now = static_cast<std::int64_t>((settings_.clock ? settings_.clock : host_clock())->wall());
  Json object = Json::object();
  object["service"] = "Quillon";
  object["address"] = entry.ip_address;
  object["interface"] = entry.interface_name;
  object["addresses"] = addresses;
  object["port"] = settings_.port;
  object["url"] = "http://" + entry.ip_address + ":" + std::to_string(settings_.port);
  object["timestamp"] = now;
  // Unknown values are sent as null, so the object has the same keys in every datagram.
  object["web_ui_port"] = web_port ? Json(*web_port) : Json(nullptr);
  object["websocket_port"] = settings_.websocket_port ? Json(*settings_.websocket_port) : Json(nullptr);
  object["serial"] = serial_;
  object["platform"] = platform_;
  object["version"] = optional_json(settings_.version);
  return object;
}

std::vector<InterfaceEntry> AddressBroadcaster::entries() const {
  return settings_.interfaces ? settings_.interfaces() : facts_.get_all_local_ips();
}

void AddressBroadcaster::start() {
  if (running_.load()) {
    log().warning("Address broadcaster is already running");
    return;
  }
  // Set before the thread exists; otherwise the new loop could find itself not current and end at
  // once.
  running_.store(true);
  {
    std::lock_guard lock(wake_mutex_);
    active_loop_ = ++generation_;
    loop_ended_ = false;
  }
  // Assigning to a std::thread that is still joinable would end the process.
  if (thread_.joinable()) thread_.detach();
  // The captured shared_ptr keeps the object alive for the loop, even once the thread is detached.
  thread_ = std::thread([self = shared_from_this()] { self->_broadcast_loop(); });
  const auto listed = entries();
  log().info("general", "Address broadcaster started (broadcasting on port " + std::to_string(settings_.broadcast_port) + ")");
  for (const auto& entry : listed) {
    log().info("general", "  - Broadcasting on " + entry.interface_name + ": " + entry.ip_address + " -> " +
                              entry.broadcast_address.value_or("<broadcast>"));
  }
}

void AddressBroadcaster::stop() {
  if (!running_.load()) return;
  log().info("general", "Stopping address broadcaster");
  running_.store(false);
  {
    std::unique_lock lock(wake_mutex_);
    // Changed under the mutex the loop holds when it tests its wait condition, so the wake-up
    // cannot fall between that test and its sleep.
    ++generation_;
    wake_.notify_all();
    wake_.wait_for(lock, settings_.stop_wait, [this] { return loop_ended_; });
  }
  if (thread_.joinable()) {
    bool ended = false;
    {
      std::lock_guard lock(wake_mutex_);
      ended = loop_ended_;
    }
    // Joining only a loop that has reported its end keeps the join short; one still busy after
    // stop_wait is left to finish alone, and its old generation bars it from sending.
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  close_socket();
  log().info("general", "Address broadcaster stopped");
}

void AddressBroadcaster::close_socket() {
  std::lock_guard lock(sock_mutex_);
  if (sock_ >= 0) {
    ::close(sock_);
    // The -1 makes a second call, as from the destructor after stop(), do nothing instead of
    // closing a descriptor number that may have been reused.
    sock_ = -1;
  }
}

bool AddressBroadcaster::is_current(std::uint64_t generation) {
  std::lock_guard lock(wake_mutex_);
  return generation == generation_ && running_.load();
}

void AddressBroadcaster::run_cycle(std::uint64_t generation) {
  std::vector<InterfaceEntry> list = entries();
  // With no interface listed, one entry without a broadcast address is made, and its datagram goes
  // to kLimitedBroadcast.
  if (list.empty()) list.push_back({"primary", facts_.get_local_ip(), std::nullopt});
  std::vector<std::string> addresses;
  for (const auto& entry : list) addresses.push_back(entry.ip_address);
  log().info("general", "All local IPs: " + BeaconHostFacts::entries_text(list));
  for (const auto& entry : list) {
    const std::string payload = to_reply_text(beacon_object(entry, addresses));
    const std::string target = entry.broadcast_address.value_or(kLimitedBroadcast);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(settings_.broadcast_port));
    std::string failure;
    if (::inet_pton(AF_INET, target.c_str(), &to.sin_addr) != 1) {
      failure = "not an IPv4 address: " + target;
    } else {
      std::lock_guard lock(sock_mutex_);
      // Tested with sock_mutex_ held through the send: stop() changes the generation before it
      // takes this mutex to close the socket, so no send can follow the close. The lock order is
      // sock_mutex_, then wake_mutex_; taking them the other way round could deadlock.
      if (sock_ < 0 || !is_current(generation)) {
        failure = "the socket is closed";
      } else if (::sendto(sock_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        failure = std::generic_category().message(errno);
      }
    }
    // A failed entry is logged and the cycle goes on to the next interface.
    if (!failure.empty()) {
      log().error("Error broadcasting on " + entry.interface_name + " (" + entry.ip_address + "): " + failure);
    }
  }
}

void AddressBroadcaster::_broadcast_loop() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(wake_mutex_);
    generation = generation_;
  }
  try {
    log().info("general", "Starting address broadcaster on port " + std::to_string(settings_.broadcast_port));
    {
      std::lock_guard lock(sock_mutex_);
      if (sock_ < 0) {
        sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (sock_ < 0) throw std::runtime_error(std::string("socket: ") + std::generic_category().message(errno));
        int on = 1;
        if (::setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
            ::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
          throw std::runtime_error(std::string("setsockopt: ") + std::generic_category().message(errno));
        }
      }
    }
    std::shared_ptr<Clock> clock = settings_.clock ? settings_.clock : host_clock();
    // The clock waits in seconds, so the default 5000 ms becomes 5.0.
    const double pause = static_cast<double>(settings_.broadcast_interval.count()) / 1000.0;
    while (is_current(generation)) {
      try {
        run_cycle(generation);
      } catch (const std::exception& e) {
        log().error("Error during broadcast: " + std::string(e.what()));
      }
      std::unique_lock lock(wake_mutex_);
      clock->wait(lock, wake_, pause, [&] { return generation != generation_ || !running_.load(); });
    }
  } catch (const std::exception& e) {
    log().error("Fatal error in broadcast loop: " + std::string(e.what()));
  }
  {
    std::lock_guard lock(wake_mutex_);
    // Only the loop of the latest start may report its end; an older, detached loop finishing late
    // would otherwise make stop() take the new one for ended.
    if (generation == active_loop_) loop_ended_ = true;
  }
  wake_.notify_all();
}

std::optional<std::pair<InterfaceEntry, int>> loopback_beacon_target(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string address = text.substr(0, colon);
  auto port = parse_int(text.substr(colon + 1), 10, NumberSyntax{false, false, false});
  in_addr parsed{};
  if (address.rfind("127.", 0) != 0 || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1 || !port || *port < 1 ||
      *port > 65535) {
    return std::nullopt;
  }
  return std::make_pair(InterfaceEntry{"loopback", address, address}, static_cast<int>(*port));
}

}  // namespace quillon
