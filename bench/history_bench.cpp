// Costs of the per-second history: ring append, window reads, buffer.db
// flushes and replay, and resident memory per instrument-hour.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Measurement/BufferDatabase.h"
#include "Measurement/DeviceBuffer.h"
#include "Measurement/HistoryRow.h"
#include "Measurement/LastValueContainer.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

class QuietLog : public LoggerClass {
 public:
  void write(Level, const std::string&) override {}
};

// 50 results, 50 averaged results and 50 spectrum bands: about 150 columns.
HistorySample wide_sample(double base) {
  HistorySample s;
  s.header = Json{{"serial", "B1"}, {"type", "410"}, {"status", "ok"}};
  s.device_type = "410";
  for (int i = 0; i < 50; ++i) {
    s.results.push_back({"R" + std::to_string(i), base + i * 0.01, "dB"});
    s.averaged.push_back({"A" + std::to_string(i), base + i * 0.02, "dB"});
    s.spectrum.push_back({"S" + std::to_string(i), base + i * 0.03, "dB"});
  }
  return s;
}

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_AppendWideRecord(benchmark::State& state) {
  DeviceBuffer ring;
  HistorySample s = wide_sample(40.0);
  double ts = 0;
  for (auto _ : state) ring.append(s, ts++);
  state.counters["columns"] = double(ring.column_count());
}
BENCHMARK(BM_AppendWideRecord);

// get_window holds the ring lock from start to end, so its time is the lock hold.
void BM_GetWindow3600(benchmark::State& state) {
  DeviceBuffer ring(kHistoryCapacity, 3600, std::make_shared<test::FakeClock>(3600.5));
  HistorySample s = wide_sample(40.0);
  for (int i = 1; i <= 3600; ++i) ring.append(s, double(i));
  double held_max = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto w = ring.get_window(3600);
    auto held = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (held > held_max) held_max = held;
    benchmark::DoNotOptimize(w.count);
  }
  state.counters["lock_held_max_us"] = held_max;
}
BENCHMARK(BM_GetWindow3600)->Unit(benchmark::kMillisecond);

void BM_FlushInstrumentsTimesFiveRows(benchmark::State& state) {
  TempFolder folder;
  QuietLog log;
  BufferDatabase db((folder.path / "buffer.db").string(), log);
  const std::string blob = encode_history_sample(wide_sample(40.0));
  const int instruments = int(state.range(0));
  double ts = 0;
  for (auto _ : state) {
    std::vector<BufferRow> rows;
    for (int i = 0; i < instruments; ++i)
      for (int k = 0; k < 5; ++k) rows.push_back({"S" + std::to_string(i), ts + k, blob});
    ts += 5;
    db.insert_batch(rows);
  }
  state.counters["rows_per_flush"] = instruments * 5;
  state.counters["row_bytes"] = double(blob.size());
}
BENCHMARK(BM_FlushInstrumentsTimesFiveRows)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_ReplayInstrumentHours(benchmark::State& state) {
  TempFolder folder;
  QuietLog log;
  const int instruments = int(state.range(0));
  const double now = 1'700'000'000.0;
  {
    BufferDatabase db((folder.path / "buffer.db").string(), log);
    const std::string blob = encode_history_sample(wide_sample(40.0));
    std::vector<BufferRow> rows;
    for (int i = 0; i < instruments; ++i)
      for (int k = 0; k < 3600; ++k) rows.push_back({"S" + std::to_string(i), now - 3599 + k, blob});
    db.insert_batch(rows);
  }
  for (auto _ : state) {
    LastValueSettings s;
    s.db_path = folder.path / "buffer.db";
    s.replay_wait = std::chrono::milliseconds(0);
    s.flush_interval = std::chrono::hours(1);
    s.cleanup_interval = std::chrono::hours(1);
    s.clock = std::make_shared<test::FakeClock>(now);
    s.log = &log;
    LastValueContainer lvc(s);
    benchmark::DoNotOptimize(lvc.known_serials().size());  // waits for the replay
  }
  state.counters["rows"] = instruments * 3600.0;
}
BENCHMARK(BM_ReplayInstrumentHours)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * sysconf(_SC_PAGESIZE);
}

long heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return long(m.uordblks + m.hblkhd);
}

// Memory of full rings beside the raw size of their numbers. Resident size
// can undercount when freed memory of earlier runs is reused, so the heap in
// use is reported as well.
void BM_ResidentMemoryPerInstrumentHour(benchmark::State& state) {
  const int instruments = 20;
  HistorySample s = wide_sample(40.0);
  for (auto _ : state) {
    long before = resident_bytes();
    long heap_before = heap_in_use();
    std::vector<std::unique_ptr<DeviceBuffer>> rings;
    for (int i = 0; i < instruments; ++i) {
      rings.push_back(std::make_unique<DeviceBuffer>());
      for (int k = 0; k < 3600; ++k) rings.back()->append(s, double(k));
    }
    long after = resident_bytes();
    long heap_after = heap_in_use();
    const double columns = double(rings.front()->column_count());
    const double raw = 8.0 * columns * 3600.0;
    const double per_hour = double(after - before) / instruments;
    state.counters["resident_per_instrument_hour_MB"] = per_hour / 1e6;
    state.counters["raw_numbers_MB"] = raw / 1e6;
    state.counters["ratio"] = per_hour / raw;
    const double heap_per_hour = double(heap_after - heap_before) / instruments;
    state.counters["heap_per_instrument_hour_MB"] = heap_per_hour / 1e6;
    state.counters["heap_ratio"] = heap_per_hour / raw;
  }
}
BENCHMARK(BM_ResidentMemoryPerInstrumentHour)->Iterations(1)->Unit(benchmark::kMillisecond);

// 40 results, as an 870 gives them each second.
HistorySample polled_sample(const std::string& serial, double base) {
  HistorySample s;
  s.header = Json{{"serial", serial}, {"type", "870"}, {"status", "ok"}};
  s.device_type = "870";
  for (int i = 0; i < 40; ++i) s.results.push_back({"R" + std::to_string(i), base + i * 0.01, "dB"});
  return s;
}

// The history of 64 instruments polled for 120 s, through the live-value
// store as the gateway runs it: heap per instrument, and the heap left an
// hour after they have all gone, beside the heap before they came. SQLite's
// page cache (bounded, the same for any number of instruments) is left out.
void BM_HistoryMemoryPerPolledInstrument(benchmark::State& state) {
  const int instruments = 64;
  for (auto _ : state) {
    TempFolder folder;
    QuietLog log;
    auto clock = std::make_shared<test::FakeClock>(1'700'000'000.0);
    LastValueSettings s;
    s.db_path = folder.path / "buffer.db";
    s.replay_wait = std::chrono::milliseconds(0);
    s.flush_interval = std::chrono::hours(1);
    s.cleanup_interval = std::chrono::hours(1);
    s.read_wait = std::chrono::seconds(30);
    s.clock = clock;
    s.log = &log;
    LastValueContainer lvc(s);
    lvc.known_serials();  // the replay is over
    lvc._flush_pending_db_rows();
    malloc_trim(0);
    const long before = heap_in_use() - long(sqlite3_memory_used());
    const double t0 = clock->wall();
    for (int t = 0; t < 120; ++t) {
      for (int i = 0; i < instruments; ++i) {
        const std::string serial = "P" + std::to_string(i);
        lvc.put_sample(polled_sample(serial, 40.0 + t), serial, t0 + t);
      }
    }
    clock->set(t0 + 120);
    lvc.get_buffer_window("P0", 1);  // every second is in its ring
    lvc._flush_pending_db_rows();
    const long polled = heap_in_use() - long(sqlite3_memory_used());
    for (int i = 0; i < instruments; ++i) lvc.disconnected("P" + std::to_string(i));
    clock->set(t0 + 120 + 3601);
    lvc._cleanup();
    lvc.get_buffer_window("P0", 1);  // the writer has dropped the expired rings
    const long left = heap_in_use() - long(sqlite3_memory_used());
    state.counters["per_instrument_MiB"] = double(polled - before) / instruments / (1024.0 * 1024.0);
    state.counters["heap_before_MiB"] = double(before) / (1024.0 * 1024.0);
    state.counters["heap_after_leave_MiB"] = double(left) / (1024.0 * 1024.0);
    state.counters["rings_left"] = double(lvc.ring_count());
  }
}
BENCHMARK(BM_HistoryMemoryPerPolledInstrument)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
