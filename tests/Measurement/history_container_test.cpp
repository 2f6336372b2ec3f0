// The live-value store: queue, history writer, gap fill, buffer.db upkeep and windows.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "Measurement/BufferDatabase.h"
#include "Measurement/HistoryRow.h"
#include "Measurement/HistoryTestSupport.h"
#include "Measurement/Measurement.h"
#include "Measurement/SpectrumValue.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::CaptureLog;
using test::read_rows;
using test::live_record;
using test::sample_of;
using test::FakeClock;

// Rows put straight into a prepared buffer.db, as a previous run left them.
void seed_rows(const std::filesystem::path& db, const std::vector<BufferRow>& rows) {
  CaptureLog log;
  BufferDatabase store(db.string(), log);
  store.insert_batch(rows);
}

class HistoryContainer : public ::testing::Test {
 protected:
  test::TempDir dir_;
  FakeClock clock_;
  CaptureLog log_;
  std::filesystem::path db() const { return dir_ / "buffer.db"; }
  LastValueSettings settings() { return test::quiet_settings(dir_.path(), clock_, log_); }
};

TEST_F(HistoryContainer, FreshFolderGetsWalDatabaseAndNoHistory) {
  LastValueContainer lvc(settings());
  EXPECT_TRUE(lvc.known_serials().empty());
  EXPECT_FALSE(lvc.get_buffer_window("123"));
  EXPECT_TRUE(std::filesystem::exists(db()));
  EXPECT_EQ(test::query_text(db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(test::query_text(db(), "PRAGMA integrity_check"), "ok");
  EXPECT_TRUE(log_.contains("objets loaded into buffer db"));
  EXPECT_THROW(lvc.get("123"), std::out_of_range);
}

TEST_F(HistoryContainer, RecordsAndGapsReachRingAndDatabase) {
  LastValueContainer lvc(settings());
  test::wait_for_start_passes(lvc);
  const double t0 = clock_.wall();
  lvc.put_sample(sample_of(40), "123", t0);
  lvc.put_sample(std::nullopt, "123", t0 + 1);
  lvc.put_sample(sample_of(42), "123", t0 + 2);
  clock_.set(t0 + 2.5);
  auto w = lvc.get_buffer_window("123");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->count, 3);
  EXPECT_EQ(w->result_data.at("LAeq")[0], 40.0);
  EXPECT_FALSE(w->result_data.at("LAeq")[1]);
  EXPECT_EQ(w->result_data.at("LAeq")[2], 42.0);
  EXPECT_EQ(*w->last_real_ts, t0 + 2);

  EXPECT_TRUE(read_rows(db()).empty());  // nothing before a flush
  lvc._flush_pending_db_rows();
  auto rows = read_rows(db());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].value, history_gap_marker());
  EXPECT_EQ(rows[1].ts, t0 + 1);
  auto decoded = decode_history_row(rows[2].value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->results[0].value.get<double>(), 42.0);
  EXPECT_EQ(lvc.known_serials(), std::vector<std::string>{"123"});
}

TEST_F(HistoryContainer, FlusherWritesRowsOnItsOwn) {
  auto s = settings();
  s.flush_interval = std::chrono::milliseconds(20);
  LastValueContainer lvc(s);
  for (int i = 0; i < 5; ++i) lvc.put_sample(sample_of(i), "A", clock_.wall() + i);
  lvc.get_buffer_window("A");
  // Waits for the flusher, not a fixed time.
  test::eventually([&] { return read_rows(db()).size() >= 5; });
  EXPECT_EQ(read_rows(db()).size(), 5u);
  EXPECT_EQ(lvc.pending_row_count(), 0u);
}

TEST_F(HistoryContainer, StopWritesPendingRows) {
  {
    LastValueContainer lvc(settings());
    lvc.put_sample(sample_of(1), "A", clock_.wall());
    lvc.get_buffer_window("A");
  }
  EXPECT_EQ(read_rows(db()).size(), 1u);
}

TEST_F(HistoryContainer, CleaningPrunesByAgeWithTheSameClock) {
  const double now = clock_.wall();
  seed_rows(db(), {{"A", now - 4000, history_gap_marker()},
                   {"A", now - 3600.5, history_gap_marker()},
                   {"A", now - 100, history_gap_marker()}});
  LastValueContainer lvc(settings());  // the pass at creation prunes
  auto rows = read_rows(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, now - 100);

  // Rows stamped by the container's own clock survive its own cutoff.
  lvc.put_sample(sample_of(1), "B");
  lvc.get_buffer_window("B");
  lvc._cleanup();
  EXPECT_EQ(read_rows(db()).size(), 2u);

  // An hour later both age out; the cutoff row itself survives.
  clock_.set(now + 3600 - 100);
  lvc._cleanup();
  rows = read_rows(db());
  ASSERT_EQ(rows.size(), 2u);
  clock_.set(now + 3601);
  lvc._cleanup();
  EXPECT_TRUE(read_rows(db()).empty());
}

TEST_F(HistoryContainer, ReplayRestoresRingsSkipsBadRowsAndHonoursCutoff) {
  const double now = clock_.wall();
  seed_rows(db(), {{"A", now - 3600, encode_history_sample(sample_of(1))},  // at the cutoff: not replayed
                   {"A", now - 10, encode_history_sample(sample_of(10))},
                   {"A", now - 9, std::string("\x01garbage")},
                   {"B", now - 9, history_gap_marker()},
                   {"A", now - 8, encode_history_sample(sample_of(12))},
                   {"A", now - 7, history_gap_marker()}});
  LastValueContainer lvc(settings());
  EXPECT_EQ(lvc.known_serials(), (std::vector<std::string>{"A", "B"}));
  clock_.set(now - 6.5);
  auto w = lvc.get_buffer_window("A");
  ASSERT_TRUE(w);
  ASSERT_EQ(w->count, 3);
  EXPECT_EQ(w->timestamps[0], now - 10);
  EXPECT_EQ(w->result_data.at("LAeq")[1], 12.0);
  EXPECT_FALSE(w->result_data.at("LAeq")[2]);
  EXPECT_EQ(*w->last_real_ts, now - 8);
  auto b = lvc.get_buffer_window("B");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->count, 3);  // its gap slot, then two silent seconds up to now
  EXPECT_TRUE(log_.contains("startup buffer entry for A"));
}

TEST_F(HistoryContainer, WindowWaitsForTheReplay) {
  const double now = clock_.wall();
  seed_rows(db(), {{"A", now - 2, encode_history_sample(sample_of(5))}});
  auto s = settings();
  s.replay_wait = std::chrono::milliseconds(150);
  LastValueContainer lvc(s);
  auto w = lvc.get_buffer_window("A");  // called during the start-up pause
  ASSERT_TRUE(w);
  EXPECT_EQ(w->result_data.at("LAeq")[0], 5.0);
  EXPECT_TRUE(lvc.replay_done());
}

TEST_F(HistoryContainer, ReadsDuringTheStartUpPauseAnswerFromTheRingsWithinTheBound) {
  seed_rows(db(), {{"A", clock_.wall() - 2, encode_history_sample(sample_of(5))}});
  auto s = settings();
  s.replay_wait = std::chrono::hours(1);  // the replay does not start while the test runs
  s.read_wait = std::chrono::milliseconds(20);
  LastValueContainer lvc(s);
  lvc.put_sample(sample_of(6), "A", clock_.wall());
  auto reads = std::async(std::launch::async, [&] {
    return std::make_pair(lvc.known_serials(), lvc.get_buffer_window("A").has_value());
  });
  const bool answered = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_FALSE(lvc.replay_done());
  lvc.stop();  // ends a read that would wait out the pause
  ASSERT_TRUE(answered) << "a read waited for the start-up replay";
  // Nothing is replayed or written yet, so the rings hold nothing.
  const auto [serials, has_window] = reads.get();
  EXPECT_TRUE(serials.empty());
  EXPECT_FALSE(has_window);
}

TEST_F(HistoryContainer, WindowIncludesEverythingQueuedBeforeIt) {
  LastValueContainer lvc(settings());
  const double t0 = clock_.wall();
  for (int i = 0; i < 2000; ++i) lvc.put_sample(sample_of(i), "A", t0 + i);
  clock_.set(t0 + 1999.5);
  auto w = lvc.get_buffer_window("A");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->count, 2000);
  EXPECT_EQ(w->result_data.at("LAeq").back(), 1999.0);
}

// A reconnected instrument's silent seconds become gap slots and gap rows.
TEST_F(HistoryContainer, GapFillAfterReconnection) {
  struct Case {
    double silent;
    long long gaps;
  };
  // The last stored second is whole here: the new record's own second
  // (last + 90) is no gap.
  const Case cases[] = {{90.7, 89}, {5000, 3600}, {0.4, 0}, {-20, 0}};
  for (const auto& c : cases) {
    test::TempDir folder;
    CaptureLog caselog;
    FakeClock caseclock;
    const double last = caseclock.wall() - 1;
    seed_rows(folder / "buffer.db", {{"A", last, encode_history_sample(sample_of(1))}});
    auto settings = test::quiet_settings(folder.path(), caseclock, caselog);
    // No later cleaning pass falls due as the clock jumps by the silence: it
    // would drop the ring of an instrument silent for over an hour before
    // the record that ends the silence is put.
    settings.cleanup_interval = std::chrono::hours(24);
    LastValueContainer lvc(settings);
    // The cleaner's first pass (after the one at creation) has queued its
    // sweep, and a window (which waits for what is queued before it) shows
    // the replayed ring, before the clock moves past the ring's hour.
    ASSERT_TRUE(test::eventually([&] { return lvc.cleaning_passes() >= 2; }));
    ASSERT_TRUE(lvc.get_buffer_window("A"));
    caseclock.set(last + c.silent);
    lvc.put_sample(sample_of(2), "A", caseclock.wall());
    auto w = lvc.get_buffer_window("A", 100000);
    SCOPED_TRACE(c.silent);
    ASSERT_TRUE(w);
    // The ring holds 3600 slots: a full hour of gaps pushes the old second out.
    const long long slots = std::min<long long>(1 + c.gaps + 1, 3600);
    ASSERT_EQ(w->count, slots);
    const auto& ts = w->timestamps;
    if (slots == 1 + c.gaps + 1) {
      EXPECT_EQ(ts[0], last);
    }
    if (c.gaps) {
      EXPECT_EQ(ts[slots - 2], last + double(c.gaps));  // the newest gap second
      EXPECT_EQ(ts[slots - 1 - c.gaps + (slots < 2 + c.gaps ? 1 : 0)], last + (slots < 2 + c.gaps ? 2 : 1));
      EXPECT_FALSE(w->result_data.at("LAeq")[slots - 2]);
    }
    EXPECT_EQ(w->result_data.at("LAeq").back(), 2.0);
    EXPECT_TRUE(caselog.contains("missing ")) ;
    lvc._flush_pending_db_rows();
    auto rows = read_rows(folder / "buffer.db");
    long long gap_rows = 0;
    for (const auto& r : rows) gap_rows += r.value == history_gap_marker();
    EXPECT_EQ(gap_rows, c.gaps);
  }
}

TEST_F(HistoryContainer, DisconnectedSerialFillsAgainOnItsNextItem) {
  LastValueContainer lvc(settings());
  const double t0 = clock_.wall();
  lvc.put_sample(sample_of(1), "A", t0);  // first since start, no ring: no gaps
  lvc.put_sample(sample_of(2), "A", t0 + 1);
  clock_.set(t0 + 1.5);
  ASSERT_EQ(lvc.get_buffer_window("A")->count, 2);

  clock_.set(t0 + 30);
  lvc.put_sample(sample_of(3), "A", t0 + 30);  // still initialised: no fill
  clock_.set(t0 + 30.5);
  ASSERT_EQ(lvc.get_buffer_window("A", 100)->count, 3);

  lvc.disconnected("A");
  lvc.disconnected("never-seen");
  clock_.set(t0 + 40.2);
  lvc.put_sample(sample_of(4), "A", t0 + 40.2);
  clock_.set(t0 + 40.5);
  auto w = lvc.get_buffer_window("A", 100);
  ASSERT_EQ(w->count, 3 + 9 + 1);  // gaps t0+31 ... t0+39; t0+40 has its record
  EXPECT_EQ(w->timestamps[3], t0 + 31);
  EXPECT_EQ(w->timestamps[11], t0 + 39);
}

TEST_F(HistoryContainer, GapFillEndsAtTheFirstNewRecordsOwnStamp) {
  // The writer may take the returning instrument's first item well after it
  // was stamped; only the seconds before that stamp are gaps.
  struct Case {
    double silence;     // from the last stored second to the new item's stamp
    double writer_lag;  // from the stamp to the writer's clock
    long long gaps;
  };
  const Case cases[] = {{14.0, 45.0, 13}, {15.6, 100.0, 14}, {1.0, 30.0, 0}, {0.9, 3.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silence);
    test::TempDir folder;
    CaptureLog caselog;
    FakeClock caseclock;
    LastValueContainer lvc(test::quiet_settings(folder.path(), caseclock, caselog));
    const double last = caseclock.wall();
    lvc.put_sample(sample_of(1), "A", last);
    ASSERT_EQ(lvc.get_buffer_window("A")->count, 1);
    lvc.disconnected("A");
    caseclock.set(last + c.silence + c.writer_lag);
    lvc.put_sample(sample_of(2), "A", last + c.silence);
    ASSERT_TRUE(lvc.get_buffer_window("A"));  // the writer has taken the item
    // The window runs up to the clock: read it just after the new second.
    caseclock.set(last + c.silence + 0.5);
    auto w = lvc.get_buffer_window("A", 100000);
    ASSERT_TRUE(w);
    ASSERT_EQ(w->count, 1 + c.gaps + 1);
    for (long long i = 1; i <= c.gaps; ++i) {
      EXPECT_EQ(w->timestamps[i], last + double(i));
      EXPECT_FALSE(w->result_data.at("LAeq")[i]);
    }
    EXPECT_EQ(w->timestamps.back(), last + c.silence);
    EXPECT_EQ(w->result_data.at("LAeq").back(), 2.0);
  }
}

// Rounds start at any fraction of a second: the gap rows fill exactly the
// wall seconds between the last stored one and the new record's, so no
// second holds both a gap and a record.
TEST_F(HistoryContainer, GapSecondsNeverShareASecondWithARecord) {
  struct Case {
    double last_fraction;
    double silence;  // from the last stored stamp to the new record's
    long long gaps;
  };
  const Case cases[] = {{0.3, 12.6, 11}, {0.9, 11.2, 11}, {0.5, 90.7, 90}, {0.0, 90.7, 89}, {0.2, 1.7, 0},
                        {0.8, 1.1, 0}, {0.8, 2.3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last_fraction << " + " << c.silence);
    test::TempDir folder;
    CaptureLog caselog;
    FakeClock caseclock;
    const double last = caseclock.wall() + c.last_fraction;
    const double first = last + c.silence;
    LastValueContainer lvc(test::quiet_settings(folder.path(), caseclock, caselog));
    lvc.put_sample(sample_of(1), "A", last);
    lvc.disconnected("A");
    caseclock.set(first + 0.5);
    lvc.put_sample(sample_of(2), "A", first);
    ASSERT_TRUE(lvc.get_buffer_window("A"));
    lvc._flush_pending_db_rows();
    std::set<long long> gap_seconds, all_seconds;
    const auto rows = read_rows(folder / "buffer.db");
    for (const auto& r : rows) {
      all_seconds.insert(static_cast<long long>(std::floor(r.ts)));
      if (r.value == history_gap_marker()) gap_seconds.insert(static_cast<long long>(std::floor(r.ts)));
    }
    EXPECT_EQ(all_seconds.size(), rows.size());  // one row per second
    ASSERT_EQ(static_cast<long long>(gap_seconds.size()), c.gaps);
    if (c.gaps) {
      EXPECT_EQ(*gap_seconds.begin(), static_cast<long long>(std::floor(last)) + 1);
      EXPECT_EQ(*gap_seconds.rbegin(), static_cast<long long>(std::floor(first)) - 1);
    }
  }
}

TEST_F(HistoryContainer, JoinsLeaveFlushAndPruningToTheBackgroundPasses) {
  LastValueContainer lvc(settings());
  test::wait_for_start_passes(lvc);
  const double t0 = clock_.wall();
  lvc.put_sample(sample_of(1), "A", t0);  // a first join
  lvc.put_sample(sample_of(2), "A", t0 + 1);
  ASSERT_EQ(lvc.get_buffer_window("A")->count, 2);
  lvc.disconnected("A");
  clock_.set(t0 + 5);
  lvc.put_sample(sample_of(3), "A", t0 + 5);  // a rejoin with three gap seconds
  ASSERT_EQ(lvc.get_buffer_window("A")->count, 6);
  // Nothing reached the database on the writer thread; every row waits for the flusher.
  EXPECT_TRUE(read_rows(db()).empty());
  EXPECT_EQ(lvc.pending_row_count(), 6u);
  lvc._flush_pending_db_rows();
  EXPECT_EQ(read_rows(db()).size(), 6u);
}

TEST_F(HistoryContainer, RecordIsStampedWhenItIsHandedIn) {
  // The clock reads the measuring moment on the handing-in thread and a later
  // moment on every other thread, as when the queue is behind.
  const auto measuring_thread = std::this_thread::get_id();
  const double measured = clock_.wall();
  struct PerThreadClock : test::FakeClock {
    PerThreadClock(std::thread::id thread, double start) : FakeClock(start), thread_(thread) {}
    double wall() override { return FakeClock::wall() + (std::this_thread::get_id() == thread_ ? 0.0 : 7.0); }
    std::thread::id thread_;
  };
  auto s = settings();
  s.clock = std::make_shared<PerThreadClock>(measuring_thread, measured);
  LastValueContainer lvc(s);
  test::wait_for_start_passes(lvc);
  Measurement::Args args;
  args.deviceInfo = DeviceInfo("321", "410");
  auto record = std::make_shared<Measurement>(args);
  ProfileValues values;
  values[1] = {std::make_shared<SpectrumValue>("LAeq", Json(61.0), "dB")};
  record->set_values(values);
  lvc.put(record);
  ASSERT_TRUE(test::eventually([&] { return lvc.pending_row_count() == 1; }));
  lvc._flush_pending_db_rows();
  auto rows = read_rows(db());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ts, measured);
  EXPECT_EQ(lvc.get_buffer_window("321")->timestamps.at(0), measured);
}

TEST_F(HistoryContainer, LiveRecordsBecomeLatestAndHistory) {
  LastValueContainer lvc(settings());
  for (int i = 0; i < 3; ++i) {
    Measurement::Args args;
    args.deviceInfo = DeviceInfo("777", "410");
    auto record = std::make_shared<Measurement>(args);
    ProfileValues values;
    values[1] = {std::make_shared<SpectrumValue>("LAeq", Json(50.0 + i), "dB")};
    record->set_values(values);
    lvc.put(record);
  }
  auto w = lvc.get_buffer_window("777");  // waits only for items already in the history queue
  test::eventually([&] {
    w = lvc.get_buffer_window("777");
    return w && w->count >= 3;
  });
  ASSERT_TRUE(w);
  ASSERT_GE(w->count, 3);
  EXPECT_EQ(w->result_data.at("LAeq")[2], 52.0);
  EXPECT_EQ(w->device_type, "410");
  auto latest = lvc.get("777");
  ASSERT_TRUE(latest);
  EXPECT_EQ(lvc.get(777LL), latest);

  // The lost-instrument marker replaces the latest record, not the history.
  Measurement::Args lost;
  lost.deviceInfo = DeviceInfo("777", "410");
  lost.disconnected = true;
  lost.status = "disconnected";
  auto marker = std::make_shared<Measurement>(lost);
  lvc.set("777", marker);
  EXPECT_EQ(lvc["777"], marker);
  EXPECT_EQ(lvc.known_serials(), std::vector<std::string>{"777"});
}

// A polling round's replies handed in as they are: the live-value thread
// makes the record, parses it and makes it the latest and a second of
// history, stamped with the round's start; replies that do not make a
// record are logged and leave neither.
TEST_F(HistoryContainer, RoundsRepliesAreMadeIntoTheLatestRecordAndItsSecond) {
  LastValueContainer lvc(settings());
  test::wait_for_start_passes(lvc);
  const double measured = clock_.wall() - 0.5;
  auto round = std::make_unique<Measurement::Args>(Measurement::Args{
      .values = "#2,1,S45.1,R50.2;", .deviceInfo = DeviceInfo("555", "630"),
      .general = "#1,F2:1,F3:2,J3:1,J3:2,C1:1,C2:2,L0,D1s,f2,Xa1,E0;", .status = "1",
      .memo = std::make_shared<RecordMemo>(), .time = 1700000000.5});
  lvc.put_round(std::move(round), measured);
  ASSERT_TRUE(test::eventually([&] { return lvc.pending_row_count() == 1; }));
  const auto latest = lvc.get("555");
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->parsed());
  EXPECT_EQ(latest->time(), 1700000000.5);
  ASSERT_EQ(latest->get({"LAeq"}).results->size(), 1u);
  EXPECT_EQ(latest->get({"LAeq"}).results->at(0)->value(), 50.2);
  const auto window = lvc.get_buffer_window("555");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->timestamps.at(0), measured);
  EXPECT_EQ(window->result_data.at("LAeq").at(0), 50.2);

  // A setup reply the parser refuses: no record, no second, a clear error.
  lvc.put_round(std::make_unique<Measurement::Args>(Measurement::Args{
                    .values = "#2,1,R50.2;", .deviceInfo = DeviceInfo("556", "630"), .general = std::nullopt}),
                measured);
  ASSERT_TRUE(test::eventually([&] { return log_.contains("Parse fail"); }));
  EXPECT_THROW(lvc["556"], std::out_of_range);
  EXPECT_FALSE(lvc.get_buffer_window("556"));
  EXPECT_THROW(lvc.put_round(nullptr, measured), std::invalid_argument);
}

// A logger that holds the thread writing a chosen line until released: here
// the consumer thread, on the line it logs for an empty queued record.
class HoldingLog : public CaptureLog {
 public:
  explicit HoldingLog(std::string line) : held_line_(std::move(line)) {}
  void write(Level level, const std::string& message) override {
    CaptureLog::write(level, message);
    if (message.find(held_line_) == std::string::npos) return;
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const std::string held_line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A device's teardown sets the lost marker and reports the loss while its
// last record may still wait in the queue: that record must neither replace
// the marker nor count as the serial's return (which would skip the gap fill
// when the instrument really comes back).
TEST_F(HistoryContainer, RecordQueuedBeforeTheLossNeitherHidesTheMarkerNorTheGap) {
  HoldingLog holding("empty record in the device measurement queue");
  auto s = settings();
  s.log = &holding;
  LastValueContainer lvc(s);
  const double t0 = clock_.wall();
  auto ring_count = [&] {
    auto w = lvc.get_buffer_window("777", 100);
    return w ? w->count : 0;
  };
  lvc.put(live_record("777", 50));  // stamped t0 by the consumer
  ASSERT_TRUE(test::eventually([&] { return ring_count() == 1; }));

  clock_.set(t0 + 1);
  lvc.put(nullptr);  // holds the consumer
  ASSERT_TRUE(holding.wait_held());
  lvc.put(live_record("777", 51));  // the last round before the link broke
  auto marker = live_record("777", 0, true);
  lvc.set("777", marker);
  lvc.disconnected("777");
  holding.release();
  // Still the serial's own second (no gap before it).
  ASSERT_TRUE(test::eventually([&] { return ring_count() >= 2; }));
  ASSERT_EQ(ring_count(), 2);

  // Back after 19 silent seconds (t0+2 ... t0+20): its next item fills them with gaps.
  clock_.set(t0 + 21.2);
  lvc.put_sample(sample_of(52, "777"), "777", t0 + 21.2);
  auto w = lvc.get_buffer_window("777", 100);
  ASSERT_TRUE(w);
  EXPECT_EQ(lvc.get("777"), marker);
  ASSERT_EQ(w->count, 2 + 19 + 1);
  EXPECT_EQ(w->result_data.at("LAeq")[1], 51.0);
  EXPECT_FALSE(w->result_data.at("LAeq")[2]);
  EXPECT_EQ(w->timestamps[2], t0 + 2);
  EXPECT_EQ(w->timestamps[20], t0 + 20);
  EXPECT_EQ(w->result_data.at("LAeq").back(), 52.0);
}

TEST_F(HistoryContainer, DepartedInstrumentsRingIsDroppedOnceItsHourHasExpired) {
  LastValueContainer lvc(settings());
  const double t0 = clock_.wall();
  // "gone" leaves at t0 + 9; "stays" is connected and silent; "back" leaves
  // and returns before the hour is over.
  for (int i = 0; i < 10; ++i) {
    for (const char* serial : {"gone", "stays", "back"}) lvc.put_sample(sample_of(i, serial), serial, t0 + i);
  }
  lvc.set("gone", live_record("gone", 0, true));
  lvc.disconnected("gone");
  lvc.set("back", live_record("back", 0, true));
  lvc.disconnected("back");
  clock_.set(t0 + 100);
  lvc.put_sample(sample_of(7, "back"), "back", t0 + 100);
  auto rings = [&] {
    auto serials = lvc.known_serials();
    return std::set<std::string>(serials.begin(), serials.end());
  };
  const std::set<std::string> all{"gone", "stays", "back"};

  struct Step {
    double at;
    std::set<std::string> expected;
  };
  // The newest second of "gone" is t0 + 9: its ring lasts an hour after it.
  const Step steps[] = {{t0 + 3600, all}, {t0 + 3609, all}, {t0 + 3609.5, {"stays", "back"}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at - t0);
    clock_.set(step.at);
    lvc._cleanup();
    lvc.get_buffer_window("stays");  // waits for the writer's sweep
    EXPECT_EQ(rings(), step.expected);
  }
  EXPECT_FALSE(lvc.get_buffer_window("gone"));
  EXPECT_THROW(lvc.get("gone"), std::out_of_range);  // its lost marker went with it
  EXPECT_TRUE(lvc.get("back")->disconnected());      // a ring still held keeps its record
  EXPECT_EQ(lvc.ring_count(), 2u);
  // A ring again for an instrument that returns, with no gap fill.
  lvc.put_sample(sample_of(1, "gone"), "gone", clock_.wall());
  auto w = lvc.get_buffer_window("gone");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->count, 1);
  // The threads that served the departed passed their work on to fresh
  // ones, which carry on with the next seconds.
  ASSERT_TRUE(test::eventually([&] { return log_.contains("live values handed to a fresh thread"); }));
  clock_.advance(1);
  lvc.put_sample(sample_of(2, "gone"), "gone", clock_.wall());
  w = lvc.get_buffer_window("gone");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->count, 2);
  EXPECT_EQ(w->result_data.at("LAeq").back(), 2.0);
}

TEST_F(HistoryContainer, RingKeepsValuesAsReadNotAsARequestConverted) {
  LastValueContainer lvc(settings());
  Measurement::Args args;
  args.deviceInfo = DeviceInfo("555", "630");
  auto record = std::make_shared<Measurement>(args);
  auto band = std::make_shared<SpectrumValue>("LAeq", Json(80.0), "dB");
  ProfileValues values;
  values[1] = {band};
  record->set_values(values);
  // A live-results request converts the record's own value in place.
  band->set_value(Json(0.001));
  band->set_unit("mm/s");
  lvc.putBuffer(record, "555", clock_.wall());
  clock_.advance(0.5);
  auto w = lvc.get_buffer_window("555");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->result_data.at("LAeq")[0], 80.0);
  EXPECT_EQ(w->result_units.at("LAeq"), "dB");
}

TEST_F(HistoryContainer, StopHandsQueuedItemsToTheDatabase) {
  auto s = settings();
  s.replay_wait = std::chrono::hours(1);  // the writer never gets going on its own
  {
    LastValueContainer lvc(s);
    for (int i = 0; i < 20; ++i) lvc.put_sample(sample_of(i), "A", clock_.wall() + i);
  }
  EXPECT_EQ(read_rows(db()).size(), 20u);
}

TEST_F(HistoryContainer, ReadersRunWhileTheWriterAppends) {
  LastValueContainer lvc(settings());
  const double t0 = clock_.wall();
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 3000; ++i) {
      HistorySample s = sample_of(i);
      if (i % 7 == 0) s.results.push_back({"late" + std::to_string(i % 50), double(i), "dB"});
      lvc.put_sample(i % 11 == 0 ? std::nullopt : std::optional(s), i % 2 ? "A" : "B", t0 + i / 2);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  // One more reads in place, as the history reply does.
  readers.emplace_back([&] {
    while (!done) {
      lvc.view_buffer_window("A", 3600, [&](const WindowView& view) {
        for (const auto& ring : view.results->rings) {
          long long values = 0;
          view.for_each_value(ring, [&values](double) { ++values; });
          if (values != view.count) ++bad;
        }
      });
    }
  });
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        auto w = lvc.get_buffer_window(r % 2 ? "A" : "B", 600 + r * 1000);
        if (!w) continue;
        if (w->timestamps.size() != std::size_t(w->count)) ++bad;
        for (const auto& name : w->result_cols)
          if (w->result_data.at(name).size() != std::size_t(w->count)) ++bad;
        lvc.known_serials();
      }
    });
  }
  producer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  clock_.set(t0 + 1499.5);
  EXPECT_EQ(lvc.get_buffer_window("A", 3600)->count, 1500);
}

}  // namespace
}  // namespace quillon
