// Costs of the device and measurement actions: history replies for a full
// hour of one instrument with a 1/3-octave spectrum (build time and reply
// size), and latest-results requests over 16 instruments.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/Request.h"
#include "UserInterface/RequestSettings.h"
#include "requestActions/getResults.h"
#include "requestActions/getResultsHistory.h"
#include "requestActions/getSpectrumHistory.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

// Drops every entry and reports each category as disabled, so log output adds nothing to the
// timings.
class QuietLog : public LoggerClass {
 public:
  void write(Level, const std::string&) override {}
  bool category_enabled(std::string_view) const override { return false; }
};

// One instance built on first use and kept until the process exits, so the raw pointers handed out
// as &quiet() outlive each store, device and action here.
QuietLog& quiet() {
  static QuietLog log;
  return log;
}

// Base time in seconds: sample t is stamped kStart + t, so the hour runs from kStart to kStart +
// 3599.
constexpr double kStart = 1'700'000'000.0;

// The name separates the benchmarks of one process and the pid separates processes running at
// once. An existing folder is accepted as it is; removing it is left to the caller.
std::filesystem::path scratch_folder(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("quillon-bench-" + std::string(name) + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// One hour of a sound instrument: 20 results and a 31-band 1/3-octave spectrum per second.
struct HourOfHistory {
  explicit HourOfHistory(const char* name) : dir(scratch_folder(name)) {
    LastValueSettings s;
    s.db_path = dir / "buffer.db";
    s.replay_wait = std::chrono::milliseconds(0);
    s.flush_interval = std::chrono::hours(1);
    s.cleanup_interval = std::chrono::hours(1);
    // One second past the last sample, so a period of 3600 reaches back to kStart, the first one.
    s.clock = std::make_shared<test::FakeClock>(kStart + 3600.0);
    s.log = &quiet();
    store = std::make_unique<LastValueContainer>(s);
    for (int t = 0; t < 3600; ++t) {
      HistorySample sample;
      sample.header = Json{{"serial", "B1"}, {"type", "RZ 630"}, {"status", "ok"}, {"measurement", "start"}};
      sample.device_type = "630";
      // Values differ by index and drift with time: R19 at t = 3599 is 40 + 19 + 3.599 = 62.599.
      // The hour holds 3600 x 20 = 72,000 results.
      for (int r = 0; r < 20; ++r) sample.results.push_back({"R" + std::to_string(r), 40.0 + r + t * 0.001, "dB"});
      // 3600 x 31 = 111,600 band values over the hour.
      for (int b = 0; b < 31; ++b) sample.spectrum.push_back({"B" + std::to_string(b), 30.0 + b + t * 0.001, "dB"});
      store->put_sample(sample, "B1", kStart + t);
    }
    store->get_buffer_window("B1", 1);  // waits until the writer has taken all of it
    // A plain pointer: the fixture keeps ownership, so an action using these services must not
    // outlive it.
    services.history = store.get();
    services.log = &quiet();
    services.setting = [](const std::string&, const Json&) { return Json(false); };
  }
  // The database lies inside dir, so the store is stopped and destroyed before the folder goes.
  // Members are destroyed only after this body, hence the explicit reset. The error_code overload
  // keeps a failed removal from throwing out of the destructor.
  ~HourOfHistory() {
    store->stop();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<LastValueContainer> store;
  ConnectedDevices registry;
  DeviceActionServices services;
};

// Each iteration times building the request, executing it and producing the reply text; the action
// is reused. The counter is a plain value, the size of the last reply, not a sum or a rate.
void run_history(benchmark::State& state, Action& action, const Json& command) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    Request request(command, std::string("127.0.0.1"));
    action.execute(request, {});
    const std::string text = request.get_response_to_send();
    bytes = text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// Filling the store happens before the timed loop, so it is not measured. The action is declared
// after the fixture and therefore destroyed before it.
void BM_ResultsHistoryHour(benchmark::State& state) {
  set_request_setting_reader([](const std::string&, const Json&) { return Json(false); });
  HourOfHistory hour("results");
  getHistoricalResultsAction action(nullptr, hour.services);
  run_history(state, action, Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 3600}}}});
}
BENCHMARK(BM_ResultsHistoryHour)->Unit(benchmark::kMillisecond);

void BM_SpectrumHistoryHour(benchmark::State& state) {
  set_request_setting_reader([](const std::string&, const Json&) { return Json(false); });
  HourOfHistory hour("spectrum");
  // The spectrum history answers registered instruments only: a stand-in entry.
  struct Entry : disConnectable {
    void disconnected() override {}
  };
  auto entry = std::make_shared<Entry>();
  hour.registry.add_device(entry);
  // Set before the action is constructed, because the services are handed over at that point.
  hour.services.registry = &hour.registry;
  // Names any entry "B1", the serial the samples were stored under.
  hour.services.otherSerial = [](const disConnectable&) { return std::optional<std::string>("B1"); };
  getHistoricalSpectrumAction action(nullptr, hour.services);
  run_history(state, action, Json{{"Request", "getSpectrumHistory"}, {"Params", {{"period", 3600}}}});
}
BENCHMARK(BM_SpectrumHistoryHour)->Unit(benchmark::kMillisecond);

// Hands records straight to the store.
class StoreSink : public MeasurementSink {
 public:
  explicit StoreSink(LastValueContainer& store) : store_(store) {}
  // Keyed by the record's own serial, while set_latest uses the serial its caller passes; both end
  // in the same store call.
  void put(std::shared_ptr<Measurement> record) override { store_.set(record->serial(), record); }
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override { store_.set(serial, record); }
  // Buffered records are dropped, so only put and set_latest fill the store.
  void putBuffer(std::shared_ptr<Measurement>, const std::string&) override {}
  void disconnected(const std::string&) override {}

 private:
  // Not owned: the store must outlive the sink and whatever shares it.
  LastValueContainer& store_;
};

void BM_GetResults16Instruments(benchmark::State& state) {
  set_request_setting_reader([](const std::string&, const Json&) { return Json(false); });
  const auto dir = scratch_folder("live");
  LastValueSettings s;
  s.db_path = dir / "buffer.db";
  s.replay_wait = std::chrono::milliseconds(0);
  s.log = &quiet();
  LastValueContainer store(s);
  ConnectedDevices registry;
  DeviceServices ds;
  ds.sink = std::make_shared<StoreSink>(store);
  ds.registry = &registry;
  ds.neridaEnabled = [] { return false; };
  ds.log = &quiet();
  ds.protocol.log = &quiet();
  ds.protocol.clock = std::make_shared<test::FakeClock>();  // pauses take no time
  std::vector<std::shared_ptr<Device>> devices;
  for (int i = 0; i < 16; ++i) {
    sim::InstrumentConfig c;
    // Even indexes give "630" and odd ones "410", eight of each, with serials 50001 to 50016.
    c.type = i % 2 ? "410" : "630";
    c.serial = std::to_string(50001 + i);
    c.general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
    auto link = std::make_shared<sim::InProcessLink>(std::make_shared<sim::Instrument>(c));
    auto device = std::make_shared<Device>(link, c.type, c.subtype, false, ds);
    // Stepped once by hand during setup; the timed loop does no stepping of its own.
    device->Device_loop_step();
    registry.add_device(device);
    devices.push_back(device);
  }
  DeviceActionServices services;
  services.registry = &registry;
  services.history = &store;
  services.log = &quiet();
  services.setting = [](const std::string&, const Json&) { return Json(false); };
  GetResultsAction action(nullptr, services);
  const Json command{{"Request", "getResults"}};
  for (auto _ : state) {
    Request request(command, std::string("127.0.0.1"));
    action.execute(request, {});
    benchmark::DoNotOptimize(request.get_response_to_send());
  }
  // One item is one request covering all the instruments, so the rate reads as requests per
  // second.
  state.SetItemsProcessed(state.iterations());
  // The devices' sink refers to the store, so they are disconnected before it stops.
  for (auto& d : devices) d->disconnected();
  store.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_GetResults16Instruments)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillon

BENCHMARK_MAIN();
