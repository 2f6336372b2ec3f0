// Load driver: N simulated instruments (default 64) dial the gateway's
// instrument port on 127.0.0.1 and are polled for S seconds (default 60).
// The instruments run in a child process, so the CPU figure is the
// gateway's alone. Prints seconds lost to overruns (goal: zero), gateway CPU
// time per instrument-second, and resident memory at the start and the end.
//
//   polling_bench [instruments] [seconds]
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/MeasurementSink.h"
#include "Device/discovery/TCPMonitor.h"
#include "Device/discovery/deviceFactory.h"
#include "Measurement/Measurement.h"
#include "sim/Instrument.h"
#include "sim/TcpDialer.h"

namespace quillon {
namespace {

// Drops every message and reports each category as off, so log output does not weigh on the CPU
// figure.
class QuietLog : public LoggerClass {
 public:
  void write(Level, const std::string&) override {}
  bool category_enabled(std::string_view) const override { return false; }
};

// Counts what the devices hand on and keeps the latest record per serial.
class CountingSink : public MeasurementSink {
 public:
  void put(std::shared_ptr<Measurement> record) override {
    ++records;
    std::lock_guard lock(mutex_);
    // std::move is only a cast here. The map takes the pointer over inside the assignment, after
    // serial() has been read from the record.
    latest_[record->serial()] = std::move(record);
  }
  // Replaces the latest record without counting it, so the records figure covers put alone.
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override {
    std::lock_guard lock(mutex_);
    latest_[serial] = std::move(record);
  }
  // Each call counts as one second lost to an overrun, the figure whose goal is zero.
  void putBuffer(std::shared_ptr<Measurement>, const std::string&) override { ++gaps; }
  void disconnected(const std::string&) override { ++lost; }

  std::atomic<long> records{0};
  std::atomic<long> gaps{0};
  std::atomic<long> lost{0};

 private:
  // Guards the map only. The counters are atomic, so run can read them while devices are still
  // delivering.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Measurement>> latest_;
};

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then tells which one. The socket is
  // closed again so that the server can bind the port itself.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// User plus system time of all threads in this process. The total counts from process start, so
// the caller subtracts an earlier reading.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value follows the six characters of the label and is in kB. strtod skips the blanks and
    // stops at the unit, so "VmRSS: 20480 kB" gives 20.0 MiB. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// The child: every instrument dials in and answers until the pipe closes.
[[noreturn]] void run_instruments(int count, int port, int pipe_fd) {
  // Writing to a link that the gateway has closed would otherwise end the child, and with it all
  // the other instruments.
  std::signal(SIGPIPE, SIG_IGN);
  const char* types[] = {"410", "630", "740", "870", "875", "860", "865", "520"};
  // Holds every dialer until the process exits, so the connections stay open while later ones are
  // still dialing.
  std::vector<std::unique_ptr<sim::TcpDialer>> dialers;
  for (int i = 0; i < count; ++i) {
    sim::InstrumentConfig config;
    // The types go round in turn, so 64 instruments make eight of each. The serials run from B1000
    // to B1063 and have to differ, because the sink keeps its records by serial.
    config.type = types[i % 8];
    config.serial = "B" + std::to_string(1000 + i);
    config.general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
    auto instrument = std::make_shared<sim::Instrument>(config);
    // The parent starts its server only after the fork, so early dials may be refused. An
    // instrument retries every 50 ms for about 10 s, then the whole child gives up.
    for (int attempt = 0;; ++attempt) {
      try {
        dialers.push_back(std::make_unique<sim::TcpDialer>(instrument, port));
        break;
      } catch (const std::exception&) {
        if (attempt > 200) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  // Nothing is ever written to the pipe. The read blocks until the last write end is closed, which
  // also happens if the parent dies, so no child is left behind.
  char byte;
  while (::read(pipe_fd, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

int run(int count, int seconds) {
  // Chosen before the fork, so both processes know the port.
  const int port = free_port();
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  // Fork before any thread exists.
  const pid_t child = ::fork();
  // The child must close its own copy of the write end. With that copy open, its read would never
  // see the end of the pipe.
  if (child == 0) {
    ::close(fds[1]);
    run_instruments(count, port, fds[0]);
  }
  ::close(fds[0]);

  static QuietLog quiet;
  auto sink = std::make_shared<CountingSink>();
  ConnectedDevices registry;
  DeviceServices services;
  // run keeps its own pointer to the sink, to read the counters while the devices fill them.
  services.sink = sink;
  services.registry = &registry;
  services.neridaEnabled = [] { return false; };
  services.log = &quiet;
  services.protocol.log = &quiet;

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::shared_ptr<Device>> devices;
  std::atomic<int> failures{0};
  TcpServerSettings settings;
  settings.port = [port] { return port; };
  settings.bindAddress = "127.0.0.1";
  settings.link.drainPause = std::chrono::milliseconds(100);
  TCPMonitor server(
      [&](std::shared_ptr<TCPConnection> link) {
        try {
          auto device = std::dynamic_pointer_cast<Device>(deviceFactory(link).create(services));
          registry.add_device(device);
          device->startLoop();
          // A device is listed only once its loop has started, and the lock is held just for the
          // list. A throw in any step before counts as a failure instead, so the sum of both can
          // still reach count.
          std::lock_guard lock(mutex);
          devices.push_back(device);
        } catch (const std::exception&) {
          ++failures;
        }
        arrived.notify_all();
      },
      settings);
  server.restart();
  {
    // Ends when every instrument has either started or failed, or after 120 s. The measurement
    // then goes on with the devices present, and the printed line shows how many are missing.
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(120),
                     [&] { return static_cast<int>(devices.size()) + failures.load() >= count; });
  }
  std::printf("instruments polled: %zu of %d (%d failed to start)\n", devices.size(), count, failures.load());
  std::this_thread::sleep_for(std::chrono::seconds(2));  // every loop past its first round

  // Baselines, taken once the loops are running. Records, gaps and CPU are reported as differences
  // from here, which keeps the cost of connecting out.
  const double rss_start = resident_mib();
  const double cpu_start = cpu_seconds();
  const long records_start = sink->records.load();
  const long gaps_start = sink->gaps.load();
  const auto wall_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = cpu_seconds() - cpu_start;
  const double rss_end = resident_mib();
  const long records = sink->records.load() - records_start;
  const long gaps = sink->gaps.load() - gaps_start;

  // Puts runs of different size on one scale: 64 devices over 60 s are 3840 instrument-seconds,
  // and 7.68 s of CPU time then comes to 2.000 ms each.
  const double instrument_seconds = static_cast<double>(devices.size()) * wall;
  std::printf("records: %ld in %.1f s (%.2f per instrument-second)\n", records, wall,
              instrument_seconds > 0 ? records / instrument_seconds : 0.0);
  std::printf("seconds lost to overruns: %ld (goal: 0)\n", gaps);
  std::printf("gateway CPU time per instrument-second: %.3f ms\n",
              instrument_seconds > 0 ? cpu * 1000.0 / instrument_seconds : 0.0);
  std::printf("resident memory: start %.1f MiB, end %.1f MiB (growth %.1f MiB)\n", rss_start, rss_end,
              rss_end - rss_start);
  // No baseline is subtracted here, so this covers the whole run since the first connection.
  std::printf("instruments lost: %ld\n", sink->lost.load());
  // _Exit below does not flush stdio, so output going to a pipe or a file would be lost without
  // this.
  std::fflush(stdout);

  ::close(fds[1]);  // the child ends
  // The pipe has to be closed before waiting, because the child ends only when its read does.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Threads keep polling dead links now; leave at once.
  std::_Exit(0);
}

}  // namespace
}  // namespace quillon

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 64;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  // atoi gives 0 for text that is not a number, so such an argument ends here as well.
  if (count <= 0 || seconds <= 0) {
    std::fprintf(stderr, "usage: polling_bench [instruments] [seconds]\n");
    return 2;
  }
  return quillon::run(count, seconds);
}
