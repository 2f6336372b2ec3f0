// File transfer from the simulator over the gateway's TCP link: throughput
// per part size against the protocol's ceiling (part size / (round trip +
// 0.1 s pause)), how many LOW parts a HIGH download waits for, and resident
// memory while a 1 GiB file streams into a ZIP whose chunks a client drains.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/protocol/connectionHelper.h"
#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "files/StreamingZipWriter.h"
#include "sim/GatewayTcpLink.h"

using namespace quillon;
using namespace std::chrono;

namespace {

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Rig {
  explicit Rig(const std::string& serial) : gateway(instrument_for(serial)), link(gateway.link) {
    helper = std::make_shared<connectionHelper>(link);
  }
  static std::shared_ptr<sim::Instrument> instrument_for(const std::string& serial) {
    sim::InstrumentConfig cfg;
    cfg.serial = serial;
    return std::make_shared<sim::Instrument>(cfg);
  }
  void list() { FolderParser(sim::Instrument::kWorkingFolder, *helper).parseFolder(); }
  sim::Instrument& instrument() { return gateway.instrument(); }
  sim::GatewayTcpLink gateway;
  std::shared_ptr<TCPConnection> link;
  std::shared_ptr<connectionHelper> helper;
};

double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

void throughput(Rig& rig) {
  // Round trip of one short command on the same link.
  const int n = 50;
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) rig.link->read_single("#1,N?;");
  const double rtt = seconds_since(t0) / n;
  std::printf("command round trip: %.2f ms\n", rtt * 1000);
  for (int step : {4096, 32768, 131072}) {
    const std::string name = "T" + std::to_string(step / 1024) + ".BIN";
    const long long size = 16LL * step;
    rig.instrument().add_generated_file(sim::Instrument::kWorkingFolder, name, size);
    rig.list();
    DownloaderSettings s;
    s.dsc = std::make_shared<DownloadStep>(step);
    Downloader d(s);
    TransferOptions o;
    o.collect = false;
    o.stepCallback = [](const std::string&) {};
    auto t = steady_clock::now();
    d.downloadByPath("/" + name, "BENCH", *rig.helper, o);
    const double took = seconds_since(t);
    const double rate = static_cast<double>(size) / took;
    const double ceiling = step / (rtt + 0.1);
    std::printf("part %d: %.1f KiB/s, ceiling %.1f KiB/s, ratio %.3f\n", step, rate / 1024, ceiling / 1024,
                rate / ceiling);
  }
}

void preemption(Rig& rig) {
  rig.instrument().add_generated_file(sim::Instrument::kWorkingFolder, "LOWF.BIN", 64LL * 32768);
  rig.list();
  DownloaderSettings s;
  s.dsc = std::make_shared<DownloadStep>(32768);
  Downloader d(s);
  auto& controller = d.prioController("BENCH");
  int worst = 0;
  double total = 0;
  const int trials = 5;
  for (int trial = 0; trial < trials; ++trial) {
    std::atomic<int> lowParts{0};
    std::atomic<int> lowAtHigh{-1};
    std::atomic<int> lowAtFirstHighPart{-1};
    std::thread low([&] {
      TransferOptions o;
      o.prio = Priority::LOW;
      o.collect = false;
      o.stepCallback = [&](const std::string&) { ++lowParts; };
      d.downloadByPath("/LOWF.BIN", "BENCH", *rig.helper, o);
    });
    // Start the HIGH download part-way, at an arbitrary moment within a part.
    while (lowParts < 3 + trial) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(17 * trial));
    TransferOptions h;
    h.collect = false;
    h.stepCallback = [&](const std::string&) {
      int expected = -1;
      lowAtFirstHighPart.compare_exchange_strong(expected, lowParts.load());
    };
    std::thread high([&] {
      lowAtHigh = lowParts.load();
      d.downloadByPath("/B2.WAV", "BENCH", *rig.helper, h);
    });
    high.join();
    low.join();
    const int delay = lowAtFirstHighPart - lowAtHigh;
    worst = std::max(worst, delay);
    total += delay;
    (void)controller;
  }
  std::printf("preemption: LOW parts between a HIGH start and its first part: mean %.1f, worst %d\n", total / trials,
              worst);
}

void zip_memory(Rig& rig, long long size) {
  rig.instrument().add_generated_file(sim::Instrument::kWorkingFolder, "HUGE.BIN", size);
  rig.list();
  DownloaderSettings s;
  s.dsc = std::make_shared<DownloadStep>(131072);
  s.partPause = milliseconds(0);  // the pause only stretches the run; memory is the figure here
  Downloader d(s);
  // The transport's queue: chunks wait here until the client takes them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> queue;
  bool done = false;
  std::uint64_t received = 0;
  std::thread client([&] {
    for (;;) {
      std::vector<std::string> taken;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        taken.swap(queue);
        if (taken.empty() && done) return;
      }
      for (const auto& c : taken) received += c.size();
    }
  });
  StreamingZipWriter z([&](std::string c) {
    std::lock_guard lock(m);
    queue.push_back(std::move(c));
    cv.notify_all();
  });
  const double start = resident_mib();
  double peak = start;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, resident_mib());
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  auto t = steady_clock::now();
  z.start_file("HUGE.BIN", static_cast<std::uint64_t>(size));
  TransferOptions o;
  o.collect = false;
  o.stepCallback = [&](const std::string& part) { z.write_chunk(part); };
  d.downloadByPath("/HUGE.BIN", "BENCH", *rig.helper, o);
  z.end_file();
  z.close();
  {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  }
  client.join();
  sampling = false;
  sampler.join();
  std::printf("zip stream: %.0f MiB in %.1f s; resident start %.1f MiB, peak %.1f MiB, growth %.1f MiB (%llu bytes sent)\n",
              static_cast<double>(size) / 1048576.0, seconds_since(t), start, peak, peak - start,
              static_cast<unsigned long long>(received));
}

}  // namespace

int main(int argc, char** argv) {
  const long long zipBytes = argc > 1 ? std::stoll(argv[1]) : (1LL << 30);
  Rig rig("BENCH");
  throughput(rig);
  preemption(rig);
  zip_memory(rig, zipBytes);
  return 0;
}
