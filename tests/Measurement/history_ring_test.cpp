// The per-instrument ring, its windows, the row format and the read-side helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "Measurement/ConvertableValue.h"
#include "Measurement/DesiredUnit.h"
#include "Measurement/DeviceBuffer.h"
#include "Measurement/FormatForApi.h"
#include "Measurement/HistoryRow.h"
#include "Measurement/UnitConverter.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

using test::FakeClock;

// The header and device type are fixed, so tests can look for "123" and "410" in a window. The
// three lists map to the window's result, average and spectrum columns.
HistorySample sample_with(std::vector<HistoryValue> results, std::vector<HistoryValue> averaged = {},
                          std::vector<HistoryValue> spectrum = {}) {
  HistorySample s;
  s.header = Json{{"serial", "123"}, {"status", "ok"}};
  s.device_type = "410";
  s.results = std::move(results);
  s.averaged = std::move(averaged);
  s.spectrum = std::move(spectrum);
  return s;
}

HistorySample leq(double v) { return sample_with({{"LAeq", v, "dB"}}); }

TEST(HistoryRing, NewBufferIsEmptyAndWindowIsEmpty) {
  FakeClock clock{100.0};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  EXPECT_FALSE(b.last_timestamp());
  // The clock stands at 100, yet no silent seconds are added: without a last stamp there is
  // nothing to measure silence from.
  auto w = b.get_window(3600);
  EXPECT_TRUE(w.is_empty());
  EXPECT_EQ(w.header, Json::object());
  EXPECT_EQ(w.context_type, MeasurementType::SOUND);
  EXPECT_EQ(w.device_type, "");
  EXPECT_FALSE(w.last_real_ts);
}

TEST(HistoryRing, AppendThenGapClaimsConsecutiveSlots) {
  FakeClock clock{21.5};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  b.append(leq(49.62), 20.0);
  b.append_none(21.0);
  // head() is the slot the next record will take, so two writes from slot 0 leave it at 2. The gap
  // takes a slot of its own like a sample does.
  EXPECT_EQ(b.head(), 2u);
  EXPECT_EQ(b.count(), 2u);
  // A gap moves the last stamp to 21 but leaves the last real stamp at 20.
  EXPECT_EQ(*b.last_timestamp(), 21.0);
  EXPECT_EQ(*b.last_real_timestamp(), 20.0);
  auto w = b.get_window(3600);
  ASSERT_EQ(w.count, 2);
  EXPECT_EQ(w.result_data.at("LAeq")[0], 49.62);  // 64-bit: exactly as read
  EXPECT_FALSE(w.result_data.at("LAeq")[1]);
  EXPECT_EQ(w.header["serial"], "123");
  EXPECT_EQ(w.device_type, "410");
  EXPECT_EQ(*w.last_real_ts, 20.0);
}

TEST(HistoryRing, TimestampsAreStoredInArrivalOrder) {
  FakeClock clock{23.5};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  b.append(leq(1), 25.0);
  b.append(leq(2), 23.0);
  // The last stamp is the one written last, not the largest: 23 replaces 25. The window does not
  // sort either.
  EXPECT_EQ(*b.last_timestamp(), 23.0);
  auto w = b.get_window(10);
  ASSERT_EQ(w.count, 2);
  EXPECT_EQ(w.timestamps[0], 25.0);
  EXPECT_EQ(w.timestamps[1], 23.0);
}

TEST(HistoryRing, ValueConversionTable) {
  struct Case {
    Json raw;
    std::optional<double> expected;
  };
  // Text must be a number as a whole, with blanks around it allowed: " 12.5 " reads as 12.5, while
  // "12dB" is missing rather than 12.
  const Case cases[] = {
      {49.62, 49.62},  {"49.62", 49.62}, {" 12.5 ", 12.5},     {"N/A", std::nullopt},
      {"abc", std::nullopt}, {"12dB", std::nullopt}, {nullptr, std::nullopt}, {Json::object(), std::nullopt},
      {7, 7.0},
  };
  for (const auto& c : cases) {
    FakeClock clock{10.5};
    DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
    b.append(sample_with({{"LAeq", c.raw, "dB"}}), 10.0);
    auto w = b.get_window(1);
    // The column is created even when its value cannot be read, so a bad reading shows as null and
    // does not disappear from the window.
    ASSERT_EQ(w.result_cols, std::vector<std::string>{"LAeq"}) << c.raw.dump();
    EXPECT_EQ(w.result_units.at("LAeq"), "dB");
    EXPECT_EQ(w.result_data.at("LAeq")[0], c.expected) << c.raw.dump();
  }
}

TEST(HistoryRing, ThreeAxisBandsSplitIntoAxisColumns) {
  struct Case {
    Json raw;
    std::vector<std::string> cols;
    std::vector<std::optional<double>> values;
  };
  // The position in the array picks the axis. A null entry keeps its column and reads as missing,
  // a fourth entry is ignored, and an empty array creates no column at all.
  const Case cases[] = {
      {Json::array({10.0, 20.0, 30.0}), {"[X] 1.0k", "[Y] 1.0k", "[Z] 1.0k"}, {10.0, 20.0, 30.0}},
      {Json::array({10.0, nullptr}), {"[X] 1.0k", "[Y] 1.0k"}, {10.0, std::nullopt}},
      {Json::array({1.0, 2.0, 3.0, 4.0}), {"[X] 1.0k", "[Y] 1.0k", "[Z] 1.0k"}, {1.0, 2.0, 3.0}},
      {Json::array(), {}, {}},
  };
  for (const auto& c : cases) {
    FakeClock clock{10.5};
    DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
    b.append(sample_with({}, {}, {{"1.0k", c.raw, "dB"}}), 10.0);
    auto w = b.get_window(1);
    ASSERT_EQ(w.spectrum_cols, c.cols) << c.raw.dump();
    for (std::size_t i = 0; i < c.cols.size(); ++i) EXPECT_EQ(w.spectrum_data.at(c.cols[i])[0], c.values[i]);
  }
}

TEST(HistoryRing, LateColumnReadsNullBeforeItAndKeepsFirstUnit) {
  FakeClock clock{14.5};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  for (int i = 0; i < 4; ++i) b.append(leq(40 + i), 10.0 + i);
  b.append(sample_with({{"LAeq", 44.0, "dB"}, {"LCpeak", 90.0, "dB"}}), 14.0);
  // The column's unit was set by the record before, so "mm/s" is not taken over. The number 91.0
  // is stored as it came, without conversion.
  b.append(sample_with({{"LCpeak", 91.0, "mm/s"}}), 15.0);
  // The clock must follow the newest stamp, here by half a second, so that the window ends with
  // the last stored slot and has no silent seconds.
  clock.set(15.5);
  auto w = b.get_window(3600);
  ASSERT_EQ(w.count, 6);
  EXPECT_EQ(w.result_cols, (std::vector<std::string>{"LAeq", "LCpeak"}));
  const auto& peak = w.result_data.at("LCpeak");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(peak[i]);
  EXPECT_EQ(peak[4], 90.0);
  EXPECT_EQ(peak[5], 91.0);
  EXPECT_FALSE(w.result_data.at("LAeq")[5]);  // not carried by the newest record
  EXPECT_EQ(w.result_units.at("LCpeak"), "dB");
}

// Each second's values land in their own columns however the record
// orders, drops or adds them, axis columns included; a column a record
// does not carry reads null in that second, also where its slot held an
// hour-old value.
TEST(HistoryRing, ValuesFindTheirColumnsWhenARecordsOrderChanges) {
  FakeClock clock{0};
  // With three slots the fourth record lands on slot 0 again (3 % 3 = 0), so overwriting can be
  // tested with few records.
  DeviceBuffer b(3, 3600, clock.handle());
  const Json axes = Json::array({1.0, 2.0, 3.0});
  // The second record swaps A and B and puts a new band ahead of the old one. The third drops B,
  // adds C and gives "1k" as a single number, which belongs to the plain column "1k" and not to
  // the axis columns.
  const std::vector<HistorySample> seconds = {
      sample_with({{"A", 1.0, "dB"}, {"B", 2.0, "dB"}}, {}, {{"1k", axes, "dB"}}),
      sample_with({{"B", 12.0, "dB"}, {"A", 11.0, "dB"}}, {}, {{"2k", 7.0, "dB"}, {"1k", axes, "dB"}}),
      sample_with({{"C", 23.0, "dB"}, {"A", 21.0, "dB"}}, {}, {{"1k", 5.0, "dB"}}),
      // Over the first second's slot: B is not in it, so B's old 2.0 must go.
      sample_with({{"A", 31.0, "dB"}}, {}, {{"2k", 8.0, "dB"}}),
  };
  for (std::size_t i = 0; i < seconds.size(); ++i) b.append(seconds[i], double(i));
  clock.set(3.5);
  auto w = b.get_window(3);
  ASSERT_EQ(w.count, 3);
  using Column = std::vector<std::optional<double>>;
  const std::optional<double> none;
  // The window runs oldest first over seconds 1, 2 and 3. Second 0 was overwritten, so its 1.0 is
  // gone from A.
  EXPECT_EQ(w.result_data.at("A"), (Column{11.0, 21.0, 31.0}));
  EXPECT_EQ(w.result_data.at("B"), (Column{12.0, none, none}));
  EXPECT_EQ(w.result_data.at("C"), (Column{none, 23.0, none}));
  EXPECT_EQ(w.spectrum_data.at("2k"), (Column{7.0, none, 8.0}));
  // Only second 1 still holds the band as an array. Second 2 has the plain number and second 3 has
  // no such band, so the axis column reads null in both.
  EXPECT_EQ(w.spectrum_data.at("[X] 1k"), (Column{1.0, none, none}));
  EXPECT_EQ(w.spectrum_data.at("[Z] 1k"), (Column{3.0, none, none}));
  EXPECT_EQ(w.spectrum_data.at("1k"), (Column{none, 5.0, none}));
}

TEST(HistoryRing, WrapOverwritesOldestAndClearsStaleColumns) {
  FakeClock clock{0};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  b.append(sample_with({{"A", 1.0, "dB"}, {"B", 2.0, "dB"}}), 0.0);
  for (int i = 1; i < 3600; ++i) b.append(sample_with({{"A", double(i), "dB"}}), double(i));
  // Stamps 0 to 3599 fill all 3600 slots, and the next write position is back at 0. From here on
  // the count stays at 3600 while old slots are replaced.
  EXPECT_EQ(b.head(), 0u);
  EXPECT_EQ(b.count(), 3600u);
  // These five records take slots 0 to 4, with stamps 3600 to 3604.
  for (int i = 0; i < 5; ++i) b.append(sample_with({{"A", 10000.0 + i, "dB"}}), 3600.0 + i);
  clock.set(3604.5);
  auto w = b.get_window(3600);
  ASSERT_EQ(w.count, 3600);
  EXPECT_EQ(w.timestamps.front(), 5.0);  // oldest surviving slot is slot 5
  EXPECT_EQ(w.timestamps.back(), 3604.0);
  EXPECT_EQ(w.result_data.at("A").back(), 10004.0);
  // The column itself is still listed, so at() finds it, but each of its slots reads null.
  for (const auto& v : w.result_data.at("B")) EXPECT_FALSE(v);  // B's one value was overwritten
}

// Windows measure the silent seconds up to the clock's now.
TEST(HistoryRing, WindowTrailingGapTable) {
  struct Case {
    const char* what;
    int stored;          // slots stamped 1.0, 2.0, ... then last = stored
    double now_after;    // seconds after the last stamp
    long long max_count;
    long long count;
    // How many of the window's last entries are silent seconds, with neither stamp nor value.
    long long trailing;
  };
  // Silence counts in whole seconds: 10.4 gives 10, so 120 stored slots make 130 entries. The
  // newest entries win when the maximum is reached: 3600 stored plus 1800 silent, cut to 3600,
  // leaves 1800 of each. Asking for 7200 returns all 5400, so the window may be longer than the
  // ring. A huge request still returns just the 13 entries there are.
  const Case cases[] = {
      {"120 stored, 10.4 s silent", 120, 10.4, 3600, 130, 10},
      {"0.9 s silent: no gap", 120, 0.9, 3600, 120, 0},
      {"1.2 s silent: one gap", 120, 1.2, 3600, 121, 1},
      {"clock set back", 120, -50.0, 3600, 120, 0},
      {"full ring, 1800 s silent", 3600, 1800.0, 3600, 3600, 1800},
      {"full ring, 1800 s silent, 7200 asked", 3600, 1800.0, 7200, 5400, 1800},
      {"two hours silent", 3600, 7200.0, 3600, 3600, 3600},
      {"combined equals max", 100, 20.0, 120, 120, 20},
      {"zero asked", 50, 5.0, 0, 0, 0},
      {"negative asked", 50, 5.0, -10, 0, 0},
      {"short window", 100, 0.5, 10, 10, 0},
      {"huge ask", 10, 3.0, 1LL << 50, 13, 3},
  };
  for (const auto& c : cases) {
    FakeClock clock{0.0};
    DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
    for (int i = 1; i <= c.stored; ++i) b.append(leq(i), double(i));
    clock.set(c.stored + c.now_after);
    auto w = b.get_window(c.max_count);
    SCOPED_TRACE(c.what);
    ASSERT_EQ(w.count, c.count);
    ASSERT_EQ(w.timestamps.size(), std::size_t(c.count));
    // With a count of zero the column is not looked up, since at() throws for a missing key. The
    // conditional yields a copy, which the const reference keeps alive.
    const auto& col = c.count ? w.result_data.at("LAeq") : HistoryColumn{};
    ASSERT_EQ(col.size(), std::size_t(c.count));
    for (long long i = c.count - c.trailing; i < c.count; ++i) {
      EXPECT_FALSE(w.timestamps[i]);
      EXPECT_FALSE(col[i]);
    }
    // What remains after the silent part comes from the ring and ends at the newest slot. With
    // 3600 stored and 1800 silent in a window of 3600, 1800 are taken, and the first stamp is 3600
    // - 1800 + 1 = 1801.
    const long long stored_taken = c.count - c.trailing;
    if (stored_taken > 0) {
      EXPECT_EQ(w.timestamps[stored_taken - 1], double(c.stored));  // the newest stored slot
      EXPECT_EQ(w.timestamps[0], double(c.stored - stored_taken + 1));
    }
    if (c.count == 0) {
      EXPECT_FALSE(w.last_real_ts);
    } else {
      // This holds even after two hours of silence, when no stored slot is left in the window. The
      // last real stamp therefore does not depend on which slots were copied.
      EXPECT_EQ(*w.last_real_ts, double(c.stored));
    }
  }
}

TEST(HistoryRing, GapOnlyRingHasStampsButNoColumns) {
  FakeClock clock{3.5};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  b.append_none(1.0);
  b.append_none(2.0);
  b.append_none(3.0);
  auto w = b.get_window(3600);
  // Emptiness is about slots and not values: three stamped gaps make a window of three although no
  // column exists.
  EXPECT_FALSE(w.is_empty());
  EXPECT_EQ(w.count, 3);
  EXPECT_EQ(w.timestamps[2], 3.0);
  EXPECT_TRUE(w.result_cols.empty());
  EXPECT_FALSE(w.last_real_ts);
}

TEST(HistoryRing, WindowIsASnapshot) {
  FakeClock clock{2.5};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  b.append(leq(1), 1.0);
  b.append(leq(2), 2.0);
  auto w = b.get_window(3600);
  // Appended after the window was taken. The window keeps its two entries, so a reader may use it
  // while the ring moves on.
  b.append(leq(3), 3.0);
  EXPECT_EQ(w.count, 2);
  EXPECT_EQ(w.result_data.at("LAeq").back(), 2.0);
}

TEST(HistoryRing, ReadWindowWrapsPastTheEnd) {
  struct Case {
    std::size_t start, n;
    std::vector<double> expected;
  };
  // Slots 0 to 3 hold 1 to 4. Starting at slot 2 and reading three gives slots 2, 3 and 0, hence
  // 3, 4, 1.
  const Case cases[] = {{2, 3, {3, 4, 1}}, {1, 3, {2, 3, 4}}, {0, 4, {1, 2, 3, 4}}, {3, 0, {}}};
  RingCol col(4);
  for (std::size_t i = 0; i < 4; ++i) col.write(i, double(i + 1));
  for (const auto& c : cases) {
    HistoryColumn out;
    col.read_window(c.start, c.n, 4, out);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.expected[i]);
  }
}

TEST(HistoryRing, ColumnAllocatesChunksAsItFills) {
  struct Case {
    std::size_t values;
    std::size_t allocated;
  };
  // Memory comes in chunks of 256 slots, taken when a value first falls into one: the 257th value
  // brings the second chunk. 3600 is 14 * 256 + 16, so the last chunk has only 16 slots and the
  // total stops at exactly 3600.
  const Case cases[] = {{0, 0}, {1, 256}, {256, 256}, {257, 512}, {3599, 3600}, {3600, 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    RingCol col(kHistoryCapacity);
    for (std::size_t i = 0; i < c.values; ++i) col.write(i, double(i));
    EXPECT_EQ(col.allocated_slots(), c.allocated);
  }
  // Gaps cost nothing: a NaN written or cleared where no chunk is yet.
  RingCol gaps(kHistoryCapacity);
  for (std::size_t i = 0; i < kHistoryCapacity; ++i) {
    gaps.write(i, kHistoryNaN);
    gaps.nan_at(i);
  }
  EXPECT_EQ(gaps.allocated_slots(), 0u);
  HistoryColumn out;
  // The read passes the end of the ring and finds no chunk anywhere. Slots without memory must
  // read as null, the same as cleared ones.
  gaps.read_window(3500, 200, out);
  EXPECT_EQ(out, HistoryColumn(200, std::nullopt));
}

TEST(HistoryRing, ChunkedColumnReadsLikeAFlatArray) {
  // Values in some chunks only, a value cleared again, the short last chunk.
  std::vector<double> flat(kHistoryCapacity, kHistoryNaN);
  RingCol col(kHistoryCapacity);
  // Writes to the column and to a plain array alike, so the array gives the expected value for
  // each slot.
  auto put = [&](std::size_t i, double v) {
    flat[i] = v;
    col.write(i, v);
  };
  // Slots 250 to 699 touch the first three chunks, slots 3590 to 3599 the short last one, and slot
  // 1000 the fourth.
  for (std::size_t i = 250; i < 700; ++i) put(i, double(i) / 4);
  for (std::size_t i = 3590; i < 3600; ++i) put(i, -double(i));
  put(1000, 1.5);
  // Here the chunk already exists, so writing NaN has to replace the old value and cannot simply
  // be skipped as in an unallocated chunk.
  put(300, kHistoryNaN);
  // The second way to clear a slot. It bypasses put(), so the flat array is changed by hand on the
  // next line.
  col.nan_at(301);
  flat[301] = kHistoryNaN;
  EXPECT_EQ(col.allocated_slots(), 256u * 4 + 16);
  struct Case {
    std::size_t start, n;
  };
  // The reads cross a chunk border (255, 2), run over the end of the ring (3500, 200) and start
  // beyond it, where 7203 means slot 3. A request for 5000 is cut to the 3600 slots there are.
  const Case cases[] = {{0, 3600}, {255, 2}, {250, 460}, {3500, 200}, {3599, 1000}, {999, 3}, {7200 + 3, 5}, {0, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.n));
    HistoryColumn got;
    col.read_window(c.start, c.n, got);
    const std::size_t n = std::min(c.n, kHistoryCapacity);
    ASSERT_EQ(got.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      const double v = flat[(c.start + k) % kHistoryCapacity];
      if (std::isnan(v)) EXPECT_FALSE(got[k]) << k;
      else EXPECT_EQ(got[k], v) << k;
    }
  }
}

TEST(HistoryRing, RingHoldsMemoryForTheSecondsItHolds) {
  FakeClock clock{5000.0};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  std::vector<HistoryValue> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"R" + std::to_string(i), 40.0 + i, "dB"});
  const HistorySample s = sample_with(forty);
  // Time stamps and 40 columns: one chunk each after two minutes.
  for (int t = 0; t < 120; ++t) b.append(s, 1000.0 + t);
  // 41 is the time stamps plus the 40 value columns. 120 seconds fit into the first chunk of 256
  // slots.
  EXPECT_EQ(b.slot_bytes(), 41u * 256 * sizeof(double));
  // Goes 400 seconds beyond the capacity. Memory must stop growing at the full ring, and the
  // oldest 400 seconds are overwritten, so the window starts at 1400.
  for (int t = 120; t < 4000; ++t) b.append(s, 1000.0 + t);
  EXPECT_EQ(b.slot_bytes(), 41u * kHistoryCapacity * sizeof(double));
  clock.set(1000.0 + 3999.5);
  auto w = b.get_window(3600);
  ASSERT_EQ(w.count, 3600);
  EXPECT_EQ(w.timestamps.front(), 1000.0 + 400);
  EXPECT_EQ(w.result_data.at("R39").back(), 79.0);
}

TEST(HistoryRow, SamplesRoundTripExactly) {
  // Values keep the form they arrived in: text stays text, null stays null, and an array may mix
  // numbers, nulls and text. The sum 0.1 + 0.2 is not exactly 0.3, so it shows whether doubles
  // keep their last bit.
  HistorySample s = sample_with({{"LAeq", 49.62, "dB"}, {"LCpeak", "N/A", "dB"}, {"x", nullptr, ""}},
                                {{"RMS X", 0.1 + 0.2, "mm/s"}},
                                {{"1.0k", Json::array({1.5, nullptr, "2"}), "dB"}});
  Json header = *s.header;
  header["name"] = "Ж unicode";
  s.header = header;
  s.measurement_type = MeasurementType::VIBRATION;
  auto decoded = decode_history_row(encode_history_sample(s));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, s.header);
  EXPECT_EQ(decoded->measurement_type, MeasurementType::VIBRATION);
  EXPECT_EQ(decoded->device_type, "410");
  ASSERT_EQ(decoded->results.size(), 3u);
  EXPECT_EQ(decoded->results[0].value.get<double>(), 49.62);
  EXPECT_EQ(decoded->results[1].value, "N/A");
  EXPECT_TRUE(decoded->results[2].value.is_null());
  EXPECT_EQ(decoded->averaged[0].value.get<double>(), 0.1 + 0.2);
  EXPECT_EQ(decoded->averaged[0].unit, "mm/s");
  EXPECT_EQ(decoded->spectrum[0].value, Json::array({1.5, nullptr, "2"}));
}

// A row an earlier build wrote, with four-byte lengths, is still read.
TEST(HistoryRow, RowsOfTheEarlierFormStillDecode) {
  // The length is passed explicitly because the row contains zero bytes. Built from a bare C
  // string, it would end at the first of them.
  const std::string row(
      "\x01\x1e\x00\x00\x00\x7b\x22\x73\x65\x72\x69\x61\x6c\x22\x3a\x22\x31\x32\x33\x22"
      "\x2c\x22\x73\x74\x61\x74\x75\x73\x22\x3a\x22\x6f\x6b\x22\x7d\x0a\x00\x00\x00\x76"
      "\x69\x62\x72\x61\x74\x69\x6f\x6e\x73\x03\x00\x00\x00\x34\x31\x30\x02\x00\x00\x00"
      "\x04\x00\x00\x00\x4c\x41\x65\x71\x02\x00\x00\x00\x64\x42\x01\x8f\xc2\xf5\x28\x5c"
      "\xcf\x48\x40\x06\x00\x00\x00\x4c\x43\x70\x65\x61\x6b\x02\x00\x00\x00\x64\x42\x02"
      "\x03\x00\x00\x00\x4e\x2f\x41\x00\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00\x31"
      "\x2e\x30\x6b\x02\x00\x00\x00\x64\x42\x03\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00"
      "\x00\xf8\x3f\x01\x00\x00\x00\x00\x00\x00\x04\x40\x01\x00\x00\x00\x00\x00\x00\x0c"
      "\x40",
      161);
  const auto decoded = decode_history_row(row);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->header, (Json{{"serial", "123"}, {"status", "ok"}}));
  EXPECT_EQ(decoded->measurement_type, MeasurementType::VIBRATION);
  EXPECT_EQ(decoded->device_type, "410");
  ASSERT_EQ(decoded->results.size(), 2u);
  EXPECT_EQ(decoded->results[0].name, "LAeq");
  EXPECT_EQ(decoded->results[0].value.get<double>(), 49.62);
  EXPECT_EQ(decoded->results[1].value, "N/A");
  EXPECT_TRUE(decoded->averaged.empty());
  ASSERT_EQ(decoded->spectrum.size(), 1u);
  EXPECT_EQ(decoded->spectrum[0].name, "1.0k");
  EXPECT_EQ(decoded->spectrum[0].unit, "dB");
  EXPECT_EQ(decoded->spectrum[0].value, Json::array({1.5, 2.5, 3.5}));
  // One missing byte at the end must raise an error and not return a partly filled sample.
  EXPECT_THROW(decode_history_row(row.substr(0, row.size() - 1)), HistoryRowError);
}

TEST(HistoryRow, GapMarkerIsNotEmptyAndDecodesAsGap) {
  // An empty row counts as damaged, so the marker needs content of its own to be told apart from
  // one.
  EXPECT_FALSE(history_gap_marker().empty());
  // A gap decodes to an empty optional without throwing. Callers can thus tell a recorded gap from
  // a damaged row, which throws.
  EXPECT_FALSE(decode_history_row(history_gap_marker()));
  // No sample encodes to the marker.
  EXPECT_NE(encode_history_sample(HistorySample{}), history_gap_marker());
}

TEST(HistoryRow, DamagedRowsAreRejected) {
  std::string good = encode_history_sample(leq(1.0));
  std::vector<std::string> bad = {
      "",                          // empty
      std::string(1, '\x07'),      // unknown version
      good.substr(0, good.size() - 3),  // truncated
      good + "x",                  // trailing junk
      std::string("\x01\xff\xff\xff\x7f", 5),  // absurd length
      std::string("\x02\xff\xff\xff\xff\x0f", 6),  // absurd length, variable-length form
      std::string("\x02\xff\xff\xff\xff\xff\x01", 7),  // a length of more than five bytes
      "plain text",
  };
  // The rows below keep their full length and differ from the good one in a single byte, so a
  // check of lengths alone would not catch them.
  std::string bad_header = good;
  bad_header[good.find('{')] = '[';  // header text no longer a JSON object
  bad.push_back(bad_header);
  std::string bad_form = good;
  bad_form[good.size() - 2] = '\x07';  // the spectrum in a form no row has
  bad.push_back(bad_form);
  // Any std::exception is accepted, whichever part of the decoding raises it. Only the row's size
  // is printed, as its bytes may not be readable text.
  for (const auto& b : bad) EXPECT_THROW(decode_history_row(b), std::exception) << b.size();
}

TEST(HistoryReadSide, DesiredUnitTable) {
  struct Case {
    MeasurementType type;
    const char* device;
    const char* unit;
  };
  // The device matters for vibration only: 410, 870 and 875 give m/s², while 630 and an empty
  // device type give mm/s. Sound and meteo give dB even for a device on that list.
  const Case cases[] = {
      {MeasurementType::VIBRATION, "410", "m/s\u00b2"}, {MeasurementType::VIBRATION, "875", "m/s\u00b2"},
      {MeasurementType::VIBRATION, "870", "m/s\u00b2"}, {MeasurementType::VIBRATION, "630", "mm/s"},
      {MeasurementType::VIBRATION, "", "mm/s"},        {MeasurementType::SOUND, "870", "dB"},
      {MeasurementType::METEO, "410", "dB"},
  };
  for (const auto& c : cases) EXPECT_EQ(desired_unit(c.type, c.device), c.unit) << measurement_type_text(c.type) << " " << c.device;
}

TEST(HistoryReadSide, FormatForApiTurnsMissingIntoNull) {
  // JSON has no NaN, so a missing number has to become null before it goes into a reply.
  EXPECT_TRUE(format_for_api(std::nan(""), "dB", MeasurementType::SOUND).is_null());
  EXPECT_TRUE(format_for_api(nullptr, "dB", MeasurementType::SOUND).is_null());
  // The value passes through with all its digits; no rounding happens in this step.
  EXPECT_EQ(format_for_api(1.23456789, "dB", MeasurementType::SOUND).get<double>(), 1.23456789);
  EXPECT_EQ(format_for_api(7, "dB", MeasurementType::METEO), Json(7));
}

TEST(HistoryReadSide, ConvertableValueFieldsAndRounding) {
  ConvertableValue v("", 0.0, "dB");
  EXPECT_EQ(v.value, 0.0);
  EXPECT_EQ(v.originalValue, 0.0);
  EXPECT_EQ(v.unit, "dB");
  EXPECT_EQ(v.originalUnit, "dB");
  struct Case {
    double x, expected;
  };
  // Larger numbers keep two decimals, so 12.3456 becomes 12.35, while small ones keep two
  // significant digits, so 0.004567 becomes 0.0046. 0.125 is exact in binary and a true tie; it
  // goes to the even digit, 0.12.
  const Case cases[] = {{7.0, 7.0},        {49.62, 49.62}, {0.5, 0.5},      {0.004567, 0.0046},
                        {12.3456, 12.35},  {-2.71828, -2.72}, {20.999, 21.0}, {0.125, 0.12}};
  for (const auto& c : cases) EXPECT_EQ(v.round_sig(c.x), c.expected) << c.x;
  // NaN is refused with an exception, so missing values must be sorted out before rounding.
  EXPECT_THROW(v.round_sig(std::nan("")), std::exception);
}

// One value reused for a reply: per number the fields are set, then converted.
TEST(HistoryReadSide, ConvertableValueConvertsFromItsOriginal) {
  ConvertableValue v("", 0.0, "dB");
  // Converting to the unit the value already has changes neither the number nor the unit.
  v.convert("dB");
  EXPECT_EQ(v.value, 0.0);
  EXPECT_EQ(v.unit, "dB");
  struct Case {
    double raw;
    const char* from;
    const char* target;
    const char* unit;
  };
  // Decibels convert to either vibration unit, but mm/s does not convert to dB. In that last case
  // the value and its unit stay as they were.
  const Case cases[] = {{80.0, "dB", "mm/s", "mm/s"}, {80.0, "dB", "m/s\u00b2", "m/s\u00b2"},
                        {80.0, "dB", "dB", "dB"},     {3.5, "mm/s", "dB", "mm/s"}};
  for (const auto& c : cases) {
    // The object still holds the converted number and unit of the case before, so all four fields
    // are set again before each conversion.
    v.value = v.originalValue = c.raw;
    v.unit = v.originalUnit = c.from;
    v.convert(std::string(c.target));
    EXPECT_EQ(v.unit, c.unit) << c.raw << c.target;
    // The expected number comes from the converter itself, so this checks that both agree and not
    // the figure as such. An empty result means no conversion, and the raw number must remain.
    auto expected = UnitConverter::convert_value(Json(c.raw), c.from, std::string(c.target), false);
    EXPECT_EQ(v.value, expected ? expected->first.get<double>() : c.raw) << c.raw << c.target;
    EXPECT_EQ(v.originalValue, c.raw);
  }
  v.value = v.originalValue = 80.0;
  v.unit = v.originalUnit = "dB";
  v.convert("mm/s");
  // Guards the loop above, which would also pass if neither side converted anything.
  EXPECT_NE(v.value, 80.0);  // really converted
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(HistoryRing, WindowCopiesOnlyTheKindsAskedFor) {
  // The clock is exactly 1.0 s past the only stamp, which already counts as one whole silent
  // second.
  test::FakeClock clock{11.0};
  DeviceBuffer b(kHistoryCapacity, 3600, clock.handle());
  b.append(sample_with({{"LAeq", 40.0, "dB"}}, {{"LAeq avg", 41.0, "dB"}}, {{"1.0k", 42.0, "dB"}}), 10.0);
  struct Case {
    WindowParts parts;
    std::size_t results, averaged, spectrum;
  };
  // A default WindowParts asks for all three kinds. The other cases ask for one each, and the
  // kinds left out must have no columns, data or units in the window.
  const Case cases[] = {{WindowParts{}, 1, 1, 1},
                        {WindowParts{true, false, false}, 1, 0, 0},
                        {WindowParts{false, true, false}, 0, 1, 0},
                        {WindowParts{false, false, true}, 0, 0, 1}};
  for (const auto& c : cases) {
    auto w = b.get_window(3600, c.parts);
    ASSERT_EQ(w.count, 2);  // the slot and one silent second, whatever the kinds
    EXPECT_EQ(w.timestamps.size(), 2u);
    EXPECT_EQ(w.result_cols.size(), c.results);
    EXPECT_EQ(w.result_data.size(), c.results);
    EXPECT_EQ(w.avg_cols.size(), c.averaged);
    EXPECT_EQ(w.spectrum_cols.size(), c.spectrum);
    EXPECT_EQ(w.spectrum_units.size(), c.spectrum);
    // at() would throw for a kind that was not copied, so values are compared only where the case
    // asked for them.
    if (c.results) {
      EXPECT_EQ(w.result_data.at("LAeq")[0], 40.0);
    }
    if (c.spectrum) {
      EXPECT_EQ(w.spectrum_data.at("1.0k")[0], 42.0);
    }
  }
}

}  // namespace
}  // namespace quillon
