/*
 * Runs Device's polling loop against a simulated instrument and checks its start, timing, failures
 * and end. The fixture joins a device, its instrument and a DeviceWorld with sink, clock, log and
 * registry; startLoop starts polling, and the tests wait on the sink until enough records have
 * come. Tests that need exact times drive the fake clock from the sink or sleep callbacks, which
 * run inside the loop. Where final state is compared, disconnected and join_loop come first, so
 * that the polling thread no longer changes it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/exceptions.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"

namespace quillon {
namespace {

using sim::Instrument;
using sim::InstrumentConfig;
using sim::InProcessLink;
using sim::Misbehaviour;
using test::DeviceWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

using LoopFixture = test::SimDeviceFixture;

InstrumentConfig config_with(const char* general) { return test::instrument_config("630", general); }
const char* const kGood = test::kPolledGeneral;
const char* const kNoState = test::kGeneralWithoutState;

// Per round of the timeline: gap seconds recorded and the sleep that followed.
struct Round {
  int gaps = 0;
  // A negative sleep marks a round that had not slept yet when the timeline was taken.
  double sleep = -1;
};
// Reads a timeline of "R" for a record, "G" for a gap second and "S" plus seconds for a sleep. R,
// G, S0.5 gives one round with one gap and a sleep of 0.5. A sleep closes the round, so events
// before the first record or between a sleep and the next record are ignored.
std::vector<Round> rounds_of(const Strings& timeline) {
  std::vector<Round> out;
  bool open = false;
  for (const auto& event : timeline) {
    if (event == "R") {
      out.push_back({});
      open = true;
    } else if (event == "G" && open) {
      ++out.back().gaps;
    } else if (event[0] == 'S' && open) {
      out.back().sleep = std::stod(event.substr(1));
      open = false;
    }
  }
  return out;
}

TEST(DeviceLoop, StartSwitchesTheMeasurementOnAndPollsUntilTeardown) {
  LoopFixture f;
  EXPECT_FALSE(f.instrument->measuring());
  f.device->startLoop();
  ASSERT_TRUE(f.world.sink->wait_records(3));
  EXPECT_TRUE(f.instrument->measuring());
  // The command count shows that measuring was switched on by the start itself, as the instrument
  // was not measuring before.
  EXPECT_GE(f.count("#1,S1;"), 1);
  EXPECT_TRUE(f.device->loopStarted());
  EXPECT_EQ(f.world.relays.size(), 1u);
  for (const auto& record : f.world.sink->records()) EXPECT_EQ(record->serial(), "12345");

  f.device->disconnected();
  f.device->join_loop();
  EXPECT_TRUE(f.device->loopStopped());
  const auto polled = f.world.sink->records().size();
  EXPECT_TRUE(f.world.log.has(Level::Info, "Device 12345 loop stopped"));
  EXPECT_TRUE(f.world.log.has(Level::Info, "Starting loop for device 12345"));
  EXPECT_EQ(f.world.sink->records().size(), polled);
  EXPECT_EQ(f.world.registry.size(), 0u);
}

TEST(DeviceLoop, OverrunsRecordOneGapSecondPerSecondBegun) {
  const double durations[] = {0.3, 1.5, 2.0, 3.2, 1.0};
  // With a one-second interval, 1.5 s of work passes one second mark, records one gap and sleeps
  // 0.5 to the next. 3.2 s gives three gaps and 0.8. Ending exactly on a mark does not count as
  // passing it: 2.0 s gives one gap, 1.0 s none, both without sleep.
  const Round expected[] = {{0, 0.7}, {1, 0.5}, {1, 0.0}, {3, 0.8}, {0, 0.0}};
  LoopFixture f;
  // Set before the loop starts, since the polling thread calls it. Moving the clock while a record
  // is delivered makes the round seem to take that long.
  f.world.sink->on_record = [&](int n) {
    if (n <= 5) f.world.clock->advance(durations[n - 1]);
  };
  f.device->startLoop();
  // The seventh record can only come after the sixth round has slept, so the six rounds checked
  // below are complete.
  ASSERT_TRUE(f.world.sink->wait_records(7));
  f.device->disconnected();
  f.device->join_loop();
  const auto rounds = rounds_of(f.world.sink->timeline());
  ASSERT_GE(rounds.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rounds[i].gaps, expected[i].gaps) << "round " << i;
    EXPECT_NEAR(rounds[i].sleep, expected[i].sleep, 1e-6) << "round " << i;
  }
  EXPECT_EQ(rounds[5].gaps, 0);
  EXPECT_NEAR(rounds[5].sleep, 1.0, 1e-6);  // a round that took no time sleeps the whole second
}

TEST(DeviceLoop, FailedRoundsBackOffAndASuccessResetsThePause) {
  LoopFixture f(config_with(kNoState));
  f.world.clock->on_sleep = [&](int n, double) {
    // The seventh sleep is followed by one good round, whose ordinary pause is sleep 8. From there
    // rounds fail again, giving sleeps 9 and 10 of 1 and 2 seconds, and the tenth ends the loop.
    if (n == 7) f.instrument->set_config(config_with(kGood));
    if (n == 8) f.instrument->set_config(config_with(kNoState));
    if (n == 10) f.device->disconnected();
  };
  f.device->startLoop();
  f.device->join_loop();
  auto sleeps = f.world.clock->sleeps();
  ASSERT_GE(sleeps.size(), 10u);
  // Only the first ten sleeps are fixed by the callbacks; a later one would say nothing about the
  // pauses.
  sleeps.resize(10);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 1, 1, 2}));
  EXPECT_EQ(f.world.sink->records().size(), 1u);
  // Pauses after failures are not recorded as gap seconds, however long they are.
  EXPECT_EQ(f.world.sink->gaps("12345"), 0);
  int errors = 0;
  for (const auto& line : f.world.log.texts(Level::Error)) {
    if (line.rfind("Error device loop type: 630 serial: 12345: ", 0) == 0) ++errors;
  }
  // One error for each run of failures, the first and the one after the good round. Further
  // failures go to the debug level.
  EXPECT_EQ(errors, 2);
  struct Retry {
    const char* text;
    int count;
  };
  // The counts follow from the sleeps: 2 s occurs in both runs and 30 s twice in the first. The 1
  // s pauses belong to the first failures, which are errors, so none appear at the debug level.
  for (const auto& r : {Retry{"(retry in 2.0s): ", 2}, Retry{"(retry in 4.0s): ", 1}, Retry{"(retry in 8.0s): ", 1},
                        Retry{"(retry in 16.0s): ", 1}, Retry{"(retry in 30.0s): ", 2}, Retry{"(retry in 1.0s)", 0}}) {
    int n = 0;
    for (const auto& line : f.world.log.texts(Level::Debug)) {
      if (line.rfind("Error device loop type: 630 serial: 12345 ", 0) == 0 && line.find(r.text) != std::string::npos) ++n;
    }
    EXPECT_EQ(n, r.count) << r.text;
  }
}

TEST(DeviceLoop, LostInstrumentEndsPollingAndRemovesTheDevice) {
  LoopFixture f;
  f.device->startLoop();
  ASSERT_TRUE(f.world.sink->wait_records(2));
  // The link drops on the measurement query, so the loss is met by the polling thread itself, not
  // by a call from the test.
  f.instrument->misbehave({.kind = Misbehaviour::Kind::Drop, .prefix = "#3,A?;"});
  ASSERT_TRUE(f.world.sink->wait_lost());
  f.device->join_loop();

  EXPECT_EQ(f.world.registry.size(), 0u);
  EXPECT_FALSE(f.device->isConnected());
  ASSERT_NE(f.world.sink->latest("12345"), nullptr);
  EXPECT_TRUE(f.world.sink->latest("12345")->disconnected());
  EXPECT_EQ(f.world.relays.at(0)->closes, 1);
  // Disconnected line, then the teardown, then the end of the loop.
  const auto lines = f.world.log.lines();
  // Gives the position of the first matching line, or the number of lines if there is none. The
  // last comparison below therefore also proves that the three lines exist.
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.text == text; }) - lines.begin();
  };
  const auto lost = at("device loop disconnected");
  const auto torn = at("type: 630 serial: 12345  Device object is beeing destroyed");
  const auto stopped = at("Device 12345 loop stopped");
  EXPECT_LT(lost, torn);
  EXPECT_LT(torn, stopped);
  EXPECT_LT(stopped, static_cast<long>(lines.size()));
}

TEST(DeviceLoop, SecondStartChangesNothing) {
  LoopFixture f;
  f.device->startLoop();
  ASSERT_TRUE(f.world.sink->wait_records(1));
  const long starts = f.count("#1,S1;");
  f.device->startLoop();
  EXPECT_EQ(f.count("#1,S1;"), starts);
  EXPECT_EQ(f.world.relays.size(), 1u);
  // The second call still logs its starting line; what must not happen twice is the switch-on
  // command and the relay.
  EXPECT_EQ(f.world.log.count_containing("Starting loop for device 12345"), 2);
}

TEST(DeviceLoop, CloudRelayAtStartFollowsSettingAndFlag) {
  struct Case {
    bool setting;
    bool flag;
    std::size_t relays;
  };
  for (const auto& c : {Case{true, true, 1}, Case{false, true, 0}, Case{true, false, 0}, Case{false, false, 0}}) {
    LoopFixture f(config_with(kGood), c.flag);
    // Changed after the fixture built the device, so the test also shows that the setting is read
    // when the loop starts. The measurement must start whether or not there is a relay.
    f.world.nerida = c.setting;
    f.device->startLoop();
    ASSERT_TRUE(f.world.sink->wait_records(1));
    EXPECT_EQ(f.world.relays.size(), c.relays) << c.setting << c.flag;
    EXPECT_TRUE(f.instrument->measuring()) << c.setting << c.flag;
  }
}

TEST(DeviceLoop, FailedStartTearsTheDeviceDownInsteadOfLeavingItRegistered) {
  {
    LoopFixture f;
    auto services = f.world.services();
    // The fixture's own device is torn down first, so the registry and sink checks below speak of
    // the new device alone.
    f.device->disconnected();
    f.device = nullptr;
    services.cloudRelay = [](std::shared_ptr<connectionHelper>, const std::string&, const std::string&)
        -> std::shared_ptr<CloudRelayLink> { throw std::runtime_error("relay refused"); };
    auto device = std::make_shared<Device>(f.link, "630", "1", true, services);
    f.world.registry.add_device(device);
    EXPECT_THROW(device->startLoop(), std::runtime_error);
    EXPECT_EQ(f.world.registry.size(), 0u);
    EXPECT_TRUE(f.world.sink->latest("12345")->disconnected());
    // A failed start still counts as started, so loopStarted alone does not prove that a polling
    // thread exists.
    EXPECT_TRUE(device->loopStarted());
    device->join_loop();  // no thread was started
    EXPECT_TRUE(f.world.sink->records().empty());
  }
  {
    LoopFixture f;
    // Here the instrument is lost at the switch-on command, before any polling; the caller must
    // get Disconnected and the device must leave the registry all the same.
    f.instrument->misbehave({.kind = Misbehaviour::Kind::Drop, .prefix = "#1,S1;"});
    EXPECT_THROW(f.device->startLoop(), Disconnected);
    EXPECT_EQ(f.world.registry.size(), 0u);
    EXPECT_FALSE(f.device->isConnected());
  }
}

TEST(DeviceLoop, TeardownFromAnotherThreadWakesTheSleepingLoop) {
  LoopFixture f;
  auto services = f.world.services();
  // A real clock is needed, because a fake one would not make the thread truly sleep. If the
  // teardown failed to wake it, join_loop would hang for the hour.
  services.clock = host_clock();
  services.interval = 3600.0;  // the loop would sleep an hour if not woken
  auto device = std::make_shared<Device>(f.link, "630", "1", false, services);
  f.world.registry.add_device(device);
  device->startLoop();
  ASSERT_TRUE(f.world.sink->wait_records(1));
  device->disconnected();
  device->join_loop();
  EXPECT_TRUE(device->loopStopped());
  EXPECT_EQ(f.world.sink->records().size(), 1u);
  EXPECT_TRUE(f.world.log.has(Level::Info, "Device 12345 loop stopped"));
}

TEST(DeviceLoop, StatusRequestsRunBesidePolling) {
  LoopFixture f;
  f.device->startLoop();
  std::vector<std::thread> requests;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    requests.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const Json status = f.device->get_device_status();
        // Failures are counted by their absence: four threads with ten requests make 40, and a
        // reply mixed up with one from polling would leave the total lower.
        if (status.size() == 13 && status["serial"] == "12345" && status["firmware"] == "1.00") ++good;
      }
    });
  }
  for (auto& thread : requests) thread.join();
  ASSERT_TRUE(f.world.sink->wait_records(5));
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(f.device->memorySize(), 4096);
}

TEST(DeviceLoop, DroppingTheLastHolderEndsThePolling) {
  auto world = std::make_unique<DeviceWorld>();
  // The polling thread may end after the test: its log must outlive it.
  static auto* lasting_log = new test::CaptureLog;  // never destroyed
  lasting_log->clear();  // a repeated run starts afresh
  auto services = world->services();
  services.log = lasting_log;
  // Both loggers are replaced, as the protocol layer writes through its own pointer and could
  // otherwise reach the world's log after it is gone.
  services.protocol.log = lasting_log;
  auto instrument = std::make_shared<Instrument>(config_with(kGood));
  auto device = std::make_shared<Device>(std::make_shared<InProcessLink>(instrument), "630", "1", false, services);
  device->startLoop();
  ASSERT_TRUE(world->sink->wait_records(2));
  // Watches the device without keeping it alive; a second strong reference would make the reset
  // below pointless.
  std::weak_ptr<Device> watch = device;
  device.reset();  // joins, or detaches when the polling thread held the last reference
  // Either way the loop ends by itself.
  lasting_log->wait_for_line("Device 12345 loop stopped", std::chrono::seconds(60));
  // Checked after waiting for the stop line, because reset can return while the polling thread
  // still holds the object.
  EXPECT_TRUE(watch.expired());
  // Also catches a wait that ran out of time, since the count would then be 0.
  EXPECT_EQ(lasting_log->count_containing("Device 12345 loop stopped"), 1);
}

}  // namespace
}  // namespace quillon
