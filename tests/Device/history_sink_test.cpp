// Devices reach the live-value store through the sink adapter.
#include <gtest/gtest.h>

#include "Device/LastValueSink.h"
#include "Measurement/HistoryTestSupport.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/SpectrumValue.h"
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// A store of its own in a temporary folder, reached through the adapter.
class HistorySink : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::CaptureLog log;
  test::FakeClock clock{5000.0};
  LastValueContainer store{test::quiet_settings(dir.path(), clock, log)};
  std::shared_ptr<MeasurementSink> sink = std::make_shared<LastValueSink>(store);
};

TEST_F(HistorySink, RecordsGapsMarkersAndLossReachTheStore) {

  sink->put(test::live_record("S1", 50));
  // The queue consumer runs on its own thread; wait until it has kept the record.
  auto kept = [&] {
    try {
      store.get("S1");
      return true;
    } catch (const std::out_of_range&) {
      return false;
    }
  };
  test::eventually(kept);
  clock.set(5001.0);
  sink->putBuffer(nullptr, "S1");
  auto w = store.get_buffer_window("S1", 10);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->count, 2);
  EXPECT_EQ(w->result_data.at("LAeq")[0], 50.0);
  EXPECT_FALSE(w->result_data.at("LAeq")[1]);
  EXPECT_EQ(w->timestamps[1], 5001.0);
  EXPECT_EQ(store.get("S1")->serial(), "S1");

  auto marker = test::live_record("S1", 0, true);
  sink->set_latest("S1", marker);
  sink->disconnected("S1");
  EXPECT_EQ(store.get("S1"), marker);

  clock.set(5011.5);
  store.putBuffer(test::live_record("S1", 60), "S1", 5011.5);  // the next item after the loss fills the gap
  w = store.get_buffer_window("S1", 100);
  ASSERT_EQ(w->count, 2 + 9 + 1);  // gaps 5002 ... 5010; 5011 is the record's own second
  EXPECT_EQ(w->result_data.at("LAeq").back(), 60.0);
}

// A polling round hands its record on with only the setup decoded; the store
// parses the results before anyone can read them.
TEST_F(HistorySink, TheStoreParsesTheResultsARoundLeftToIt) {
  ASSERT_TRUE(sink->parses_records());

  auto record = std::make_shared<Measurement>(Measurement::Args{
      .values = "#2,1,S45.1,R50.2,P70.3;", .deviceInfo = DeviceInfo("S2", "630"), .general = "#1,F1:1,L0,Xa1;"});
  record->decode_setup();
  sink->put_measured(record, 5000.0);
  auto w = store.get_buffer_window("S2", 10);
  ASSERT_TRUE(test::eventually([&] {
    w = store.get_buffer_window("S2", 10);
    return w && w->count == 1;
  }));
  const auto latest = store.get("S2");
  EXPECT_EQ(latest, record);
  EXPECT_TRUE(latest->parsed());
  ASSERT_FALSE(latest->values().empty());
  ASSERT_FALSE(w->result_data.empty());
  for (const auto& [name, column] : w->result_data) {
    ASSERT_EQ(column.size(), 1u) << name;
    EXPECT_TRUE(column[0]) << name;
  }
  EXPECT_FALSE(log.has(test::CaptureLog::Level::Warning, "Parse fail"));
}

}  // namespace
}  // namespace quillon
