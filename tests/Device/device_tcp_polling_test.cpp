#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/discovery/TCPMonitor.h"
#include "Device/discovery/deviceFactory.h"
#include "sim/Instrument.h"
#include "sim/TcpDialer.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using sim::Instrument;
using sim::InstrumentConfig;
using sim::TcpDialer;
using test::DeviceWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

const char* const kGeneral = test::kPolledGeneral;

// The instrument server on 127.0.0.1 handing each identified link to a
// started, registered Device, as the device manager does. With
// `roundsOnVirtualTime`, each device polls on a virtual clock of its own and
// stops, parked in its wait, after that many rounds.
struct Gateway {
  explicit Gateway(int roundsOnVirtualTime = 0) : virtualRounds(roundsOnVirtualTime) {
    services = world.services();
    services.clock = host_clock();
    services.protocol.clock = nullptr;
    TcpServerSettings settings;
    const int port = test::free_tcp_port();
    settings.port = [port] { return port; };
    settings.bindAddress = "127.0.0.1";
    settings.link.drainPause = std::chrono::milliseconds(20);
    server = std::make_unique<TCPMonitor>([this](std::shared_ptr<TCPConnection> link) { arrive(link); }, settings);
    server->restart();
  }
  ~Gateway() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (const auto& device : devices_snapshot()) {
      device->disconnected();
      device->join_loop();
    }
    server->stop();
  }

  void arrive(const std::shared_ptr<TCPConnection>& link) {
    try {
      DeviceServices own = services;
      std::shared_ptr<test::FakeClock> clock;
      if (virtualRounds > 0) {
        clock = test::polling_clock(nullptr);
        clock->on_sleep = [this](int n, double) {
          if (n < virtualRounds) return;
          std::unique_lock lock(mutex);
          ++parked;
          changed.notify_all();
          changed.wait(lock, [&] { return released; });
        };
        own.clock = clock;
      }
      auto made = deviceFactory(link).create(own);
      auto device = std::dynamic_pointer_cast<Device>(made);
      world.registry.add_device(device);
      if (clock) {
        std::lock_guard lock(mutex);
        clocks[device->serial()] = clock;
      }
      device->startLoop();
      std::lock_guard lock(mutex);
      devices[device->serial()] = device;
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      failures.push_back(e.what());
    }
    changed.notify_all();
  }
  bool wait_arrivals(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return devices.size() + failures.size() >= n; });
  }
  std::vector<std::shared_ptr<Device>> devices_snapshot() {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<Device>> out;
    for (auto& [serial, device] : devices) out.push_back(device);
    return out;
  }
  bool wait_parked(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return parked >= n; });
  }
  int port() const { return *server->port(); }
  std::shared_ptr<test::FakeClock> clock_of(const std::string& serial) {
    std::lock_guard lock(mutex);
    return clocks.at(serial);
  }

  const int virtualRounds;
  DeviceWorld world;
  DeviceServices services;
  std::unique_ptr<TCPMonitor> server;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Device>> devices;
  std::map<std::string, std::shared_ptr<test::FakeClock>> clocks;
  std::size_t parked = 0;  // polling threads that did their rounds
  bool released = false;   // parked polling threads may go on
  Strings failures;
};

TEST(DeviceTcpPolling, InstrumentsThatDialInArePolledOnceASecondWithTheirModelsQueries) {
  struct Model {
    const char* type;
    const char* serial;
    const char* query;  // one query only this model sends each round ("vibration": the vibration result query)
    MeasurementType kind;
  };
  const Model models[] = {
      {"410", "41001", "vibration", MeasurementType::VIBRATION},
      {"630", "63001", "#S,BT,BU;", MeasurementType::SOUND},
      {"740", "74001", "#S,CC;", MeasurementType::VIBRATION},
      {"870", "87001", "#7,LR;", MeasurementType::SOUND},
      {"875", "87501", "#S,QF,QG;", MeasurementType::SOUND},
      {"415", "41501", "#3;", MeasurementType::SOUND},
  };
  constexpr int kRounds = 5;
  Gateway gateway(kRounds);
  std::vector<std::shared_ptr<Instrument>> instruments;
  std::vector<std::unique_ptr<TcpDialer>> dialers;
  for (const auto& m : models) {
    InstrumentConfig config;
    config.type = m.type;
    config.serial = m.serial;
    config.general = kGeneral;
    instruments.push_back(std::make_shared<Instrument>(config));
    dialers.push_back(std::make_unique<TcpDialer>(instruments.back(), gateway.port()));
  }
  ASSERT_TRUE(gateway.wait_arrivals(std::size(models)));
  EXPECT_TRUE(gateway.failures.empty()) << gateway.failures.front();
  ASSERT_TRUE(gateway.wait_parked(std::size(models)));
  // One record a round.
  for (const auto& m : models) ASSERT_TRUE(gateway.world.sink->wait_records_of(m.serial, kRounds)) << m.serial;

  ASSERT_EQ(gateway.world.registry.size(), std::size(models));
  for (std::size_t i = 0; i < std::size(models); ++i) {
    const auto& m = models[i];
    const auto commands = instruments[i]->commands();
    EXPECT_TRUE(instruments[i]->measuring()) << m.type;
    EXPECT_NE(std::find(commands.begin(), commands.end(), "#1,U?;"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "#7,US;"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "#1,S1;"), commands.end()) << m.type;
    const auto asked = std::count_if(commands.begin(), commands.end(), [&](const std::string& c) {
      if (std::string(m.query) != "vibration") return c == m.query;
      return c.rfind("#2,", 0) == 0 && c.size() > 3 && c.compare(c.size() - 3, 3, ",?;") == 0;
    });
    EXPECT_GE(asked, 3) << m.type;
    for (const auto& record : gateway.world.sink->records()) {
      if (record->serial() != m.serial) continue;
      EXPECT_EQ(record->device_type(), m.type);
      EXPECT_EQ(record->measurement_type(), m.kind) << m.type;
    }
    // Rounds start a second apart on the device's own clock: each round,
    // which takes no virtual time, is followed by a wait of the whole second.
    EXPECT_EQ(gateway.clock_of(m.serial)->sleeps(), std::vector<double>(kRounds, 1.0)) << m.type;
  }
}

TEST(DeviceTcpPolling, ClosedLinkEndsPollingAndRemovesTheDevice) {
  Gateway gateway;
  InstrumentConfig config;
  config.type = "630";
  config.general = kGeneral;
  auto instrument = std::make_shared<Instrument>(config);
  TcpDialer dialer(instrument, gateway.port());
  ASSERT_TRUE(gateway.wait_arrivals(1));
  ASSERT_TRUE(gateway.world.sink->wait_records(1));

  gateway.server->stop();  // closes the socket on the gateway's side
  ASSERT_TRUE(gateway.world.sink->wait_lost());
  auto device = gateway.devices_snapshot().at(0);
  device->join_loop();
  EXPECT_EQ(gateway.world.registry.size(), 0u);
  EXPECT_TRUE(gateway.world.sink->latest("12345")->disconnected());
  EXPECT_TRUE(gateway.world.log.has(Level::Error, "device loop disconnected"));
}

TEST(DeviceTcpPolling, InstrumentThatGoesAwayIsRemoved) {
  Gateway gateway;
  InstrumentConfig config;
  config.type = "870";
  config.general = kGeneral;
  auto instrument = std::make_shared<Instrument>(config);
  auto dialer = std::make_unique<TcpDialer>(instrument, gateway.port());
  ASSERT_TRUE(gateway.wait_arrivals(1));
  ASSERT_TRUE(gateway.world.sink->wait_records(1));
  dialer->stop();
  ASSERT_TRUE(gateway.world.sink->wait_lost());
  gateway.devices_snapshot().at(0)->join_loop();
  EXPECT_EQ(gateway.world.registry.size(), 0u);
}

TEST(DeviceTcpPolling, InstrumentWithAnUnusableSerialIsRefused) {
  Gateway gateway;
  InstrumentConfig config;
  config.type = "630";
  config.serial = "../../etc";
  config.general = kGeneral;
  auto instrument = std::make_shared<Instrument>(config);
  TcpDialer dialer(instrument, gateway.port());
  ASSERT_TRUE(gateway.wait_arrivals(1));
  EXPECT_EQ(gateway.failures.size(), 1u);
  EXPECT_TRUE(gateway.devices.empty());
  EXPECT_EQ(gateway.world.registry.size(), 0u);
  EXPECT_EQ(gateway.world.log.count_containing("is not letters and digits"), 1);
}

}  // namespace
}  // namespace quillon
