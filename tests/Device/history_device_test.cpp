// Records of a simulated instrument's polling rounds reach the rings and buffer.db.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/LastValueSink.h"
#include "Measurement/HistoryRow.h"
#include "Measurement/HistoryTestSupport.h"
#include "Measurement/LastValueContainer.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// The value blobs of buffer.db in insertion order, through a connection of its own.
std::vector<std::string> stored_values(const std::filesystem::path& db) {
  std::vector<std::string> out;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT value FROM buffer ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

// The simulator's link on which every command takes `command_time` seconds
// of the history's clock, as exchanges take time on a real line.
class SlowLink : public ConnectionInterface {
 public:
  SlowLink(std::shared_ptr<sim::InProcessLink> inner, test::FakeClock& clock, double command_time)
      : inner_(std::move(inner)), clock_(clock), command_time_(command_time) {}
  void write(std::string_view command, int timeout, bool add_to_Log = true) override {
    clock_.advance(command_time_);
    inner_->write(command, timeout, add_to_Log);
  }
  std::string read(int timeout) override { return inner_->read(timeout); }
  void begin_transaction() override { inner_->begin_transaction(); }
  void end_transaction() override { inner_->end_transaction(); }
  void clear_queue() override { inner_->clear_queue(); }

 private:
  std::shared_ptr<sim::InProcessLink> inner_;
  test::FakeClock& clock_;
  const double command_time_;
};

TEST(HistoryDevice, PolledRoundsReachRingsAndDatabase) {
  for (const char* type : {"630", "650"}) {
    SCOPED_TRACE(type);
    test::TempDir dir;
    test::DeviceWorld world;
    test::FakeClock clock{1'700'000'000.0};
    LastValueContainer store(test::quiet_settings(dir.path(), clock, world.log));

    sim::InstrumentConfig config;
    config.type = type;
    config.general = test::kPolledGeneral;
    auto instrument = std::make_shared<sim::Instrument>(config);
    auto link = std::make_shared<sim::InProcessLink>(instrument);
    auto services = world.services();
    services.sink = std::make_shared<LastValueSink>(store);
    auto device = std::make_shared<Device>(link, type, "1", false, services);
    const std::string serial = device->serial();

    const int rounds = 3;
    for (int i = 0; i < rounds; ++i) device->Device_loop_step();
    // The queue consumer hands records on by itself; wait for all three.
    std::optional<BufferWindow> w;
    test::eventually([&] {
      w = store.get_buffer_window(serial, rounds);
      return w && w->count == rounds;
    });
    ASSERT_TRUE(w);
    ASSERT_EQ(w->count, rounds);
    EXPECT_FALSE(w->result_cols.empty());
    EXPECT_FALSE(w->spectrum_cols.empty());
    EXPECT_EQ(w->device_type, type);
    int numbers = 0;
    for (const auto& name : w->result_cols)
      for (const auto& v : w->result_data.at(name)) numbers += v.has_value();
    EXPECT_GT(numbers, 0);
    EXPECT_NO_THROW(store.get(serial));

    store._flush_pending_db_rows();
    auto rows = stored_values(dir / "buffer.db");
    ASSERT_EQ(rows.size(), std::size_t(rounds));
    auto decoded = decode_history_row(rows.back());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->device_type, type);
    device->disconnected();
  }
}

// A simulated 630 on a link whose commands take `command_time` of `clock`.
std::shared_ptr<SlowLink> slow_630_link(test::FakeClock& clock, double command_time) {
  sim::InstrumentConfig config;
  config.type = "630";
  config.general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
  return std::make_shared<SlowLink>(std::make_shared<sim::InProcessLink>(std::make_shared<sim::Instrument>(config)), clock,
                                    command_time);
}

// A history store on `time` and a 630 on a slow link polled into it; each
// command takes a quarter second unless told otherwise.
struct SlowHistoryWorld {
  explicit SlowHistoryWorld(double start, double command_time = 0.25)
      : command_time(command_time), time{start}, store(test::quiet_settings(dir.path(), time, world.log)) {}

  // The world's services with the store as the sink.
  DeviceServices services() {
    auto s = world.services();
    s.sink = std::make_shared<LastValueSink>(store);
    return s;
  }
  std::shared_ptr<Device> device(const DeviceServices& s) {
    return std::make_shared<Device>(slow_630_link(time, command_time), "630", "1", false, s);
  }

  const double command_time;
  test::TempDir dir;
  test::DeviceWorld world;
  test::FakeClock time;
  LastValueContainer store;
};

TEST(HistoryDevice, ARecordIsStampedWithTheMomentItsRoundBegan) {
  SlowHistoryWorld w{1'700'000'000.0};
  test::FakeClock& clock = w.time;
  auto device = w.device(w.services());

  std::vector<double> began;
  for (int round = 0; round < 2; ++round) {
    began.push_back(clock.wall());
    device->Device_loop_step();
    ASSERT_GT(clock.wall(), began.back() + 1.0);  // the round's exchanges took their time
  }
  clock.set(began[1] + 0.5);  // read within the second round's second: no trailing gap
  std::optional<BufferWindow> window;
  ASSERT_TRUE(test::eventually([&] {
    window = w.store.get_buffer_window(device->serial(), 2);
    return window && window->count == 2 && window->timestamps[1];
  }));
  EXPECT_EQ(window->timestamps[0], began[0]);
  EXPECT_EQ(window->timestamps[1], began[1]);
  device->disconnected();
}

// The polling loop's clock on the history's own time: a sleep moves it at
// once, plus the lateness `late` gives for the sleep's number (from 1); after
// `rounds` sleeps the device is torn down. With `preempt_every`, every such
// reading of the steady clock is followed by 4 ms in which the polling thread
// waited for a core.
class SharedTimeClock : public Clock {
 public:
  SharedTimeClock(test::FakeClock& time, int rounds, std::function<double(int)> late = {})
      : time_(time), rounds_(rounds), late_(std::move(late)) {}
  double wall() override { return time_.wall(); }
  double steady() override {
    const double now = time_.steady();
    if (preempt_every > 0 && ++steady_reads_ % preempt_every == 0) time_.advance(0.004);
    return now;
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable&, double seconds,
            const std::function<bool()>&) override {
    time_.advance(std::max(seconds, 0.0) + (late_ ? late_(sleeps_ + 1) : 0.0));
    if (++sleeps_ == rounds_ && device) {
      lock.unlock();  // the teardown takes the device's lock
      device->disconnected();
      lock.lock();
    }
  }
  // Not owned: the device holds this clock.
  Device* device = nullptr;
  int preempt_every = 0;

 private:
  test::FakeClock& time_;
  const int rounds_;
  const std::function<double(int)> late_;
  int sleeps_ = 0;
  std::atomic<int> steady_reads_{0};
};

// Polls a 630 of `w` on `clock` until the clock tears it down, then stops
// the store: the device's rows in buffer.db.
std::vector<test::DbRow> rows_polled_on(SlowHistoryWorld& w, const std::shared_ptr<SharedTimeClock>& clock) {
  auto services = w.services();
  services.clock = clock;
  auto device = w.device(services);
  clock->device = device.get();
  const std::string serial = device->serial();
  device->startLoop();
  device->join_loop();
  w.store.stop();
  std::vector<test::DbRow> rows;
  for (auto& row : test::read_rows(w.dir / "buffer.db")) {
    if (row.serial == serial) rows.push_back(std::move(row));
  }
  return rows;
}

TEST(HistoryDevice, AnOverrunsGapSecondIsTheSecondOfTheRoundThatNeverBegan) {
  // Rounds longer than a second, starting half way into one: a late
  // round's end lies near the second the next round measures.
  SlowHistoryWorld w{1'700'000'000.5};
  std::vector<double> records, gaps;
  for (const auto& row : rows_polled_on(w, std::make_shared<SharedTimeClock>(w.time, 4))) {
    (row.value == history_gap_marker() ? gaps : records).push_back(row.ts);
  }
  ASSERT_GE(records.size(), 3u);
  ASSERT_FALSE(gaps.empty());
  std::set<long long> seconds;
  for (double ts : records) seconds.insert(static_cast<long long>(std::floor(ts)));
  for (double ts : gaps) {
    SCOPED_TRACE(ts);
    EXPECT_TRUE(seconds.insert(static_cast<long long>(std::floor(ts))).second);  // a second of its own
    // One whole interval after a round's own stamp.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](double r) { return ts == r + 1.0; }));
  }
}

TEST(HistoryDevice, SleepsThatWakeLateCostNoRecordItsOwnSecond) {
  // A loaded host wakes each sleep a little late; a sleep that carried its
  // lateness into the next round's start would, over the minutes, move an
  // instrument's rounds across a second's end and leave that second empty.
  struct Case {
    const char* name;
    double start;                     // the first round's moment
    std::function<double(int)> late;  // lateness of each wake
    long long silent;                 // seconds with no round at all
    int preempt_every = 0;            // steady readings between pre-emptions
  };
  const Case cases[] = {
      {"every wake 10 ms late", 1'700'000'000.5, [](int) { return 0.010; }, 0},
      {"0 or 8 ms late, near a second's end", 1'700'000'000.995, [](int n) { return n % 2 ? 0.008 : 0.0; }, 0},
      {"one wake 2.4 s late", 1'700'000'000.5, [](int n) { return n == 20 ? 2.4 : 0.0; }, 2},
      {"pre-empted between clock readings", 1'700'000'000.998, [](int) { return 0.0; }, 0, 7},
  };
  const int rounds = 150;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowHistoryWorld w{c.start, 0.02};  // rounds of a fraction of a second
    auto clock = std::make_shared<SharedTimeClock>(w.time, rounds, c.late);
    clock->preempt_every = c.preempt_every;

    std::vector<double> records;
    std::set<long long> seconds;
    int rows = 0;
    for (const auto& row : rows_polled_on(w, clock)) {
      ++rows;
      EXPECT_TRUE(seconds.insert(static_cast<long long>(std::floor(row.ts))).second) << row.ts;
      if (row.value != history_gap_marker()) records.push_back(row.ts);
    }
    ASSERT_GE(records.size(), std::size_t(rounds - 1));
    EXPECT_EQ(records.size(), static_cast<std::size_t>(rows));  // no round overran
    // Every record a whole number of seconds after the first.
    for (double ts : records) {
      const double after = ts - records.front();
      EXPECT_NEAR(after, std::round(after), 1e-6) << ts;
    }
    EXPECT_EQ(*seconds.rbegin() - *seconds.begin() + 1 - static_cast<long long>(seconds.size()), c.silent);
  }
}

}  // namespace
}  // namespace quillon
