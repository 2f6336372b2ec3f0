#pragma once
// A current time that a wrong or reset local clock cannot pull back: the
// latest of a network (SNTP) reading, the local clock and, on request, the
// instruments' clocks.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "host/SntpClient.h"

namespace quillon {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// Stands for "no reading": earlier than any real time.
inline constexpr TimePoint kEarliestTime{
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};

struct CurrentTimeSettings {
  // Each entry is a host name, optionally with ":port" ("[v6]:port" for IPv6).
  // The installation names its servers; with none only the local clock counts.
  std::vector<std::string> servers;
  int port = 123;
  int version = 3;
  std::chrono::milliseconds timeout{1300};
  std::chrono::seconds keep{3600};
  // After a pass that no server answered, the next one waits this long
  // (callers get the local clock meanwhile instead of a blocking query);
  // 0: every call asks again.
  std::chrono::seconds retryAfterFailure{0};
};

// Clocks of the connected instruments that answered, read one after the
// other. Supplied by the device layer; a disconnect may be thrown through.
using DeviceClockReader = std::function<std::vector<TimePoint>()>;

class CurrentTime {
 public:
  // `clock`: the local wall clock, and the steady clock that carries the
  // stored network reading forward; null: the host clock.
  explicit CurrentTime(CurrentTimeSettings settings = {}, std::shared_ptr<SntpClient> client = nullptr,
                       std::shared_ptr<Clock> clock = nullptr);

  // The network time: the stored reading carried forward while it is younger
  // than `keep`, else a new query of every server at once (kEarliestTime when
  // none answered; nothing is stored then).
  TimePoint get_ntp_time();
  // The later of the network time and the local clock; with
  // `includeDevicesTime` also no earlier than any instrument's clock.
  TimePoint getCurrentTime(bool includeDevicesTime = false);
  // One server's reading, kEarliestTime on any failure.
  TimePoint getTime(const std::string& server);

  void set_servers(std::vector<std::string> servers);
  void set_retry_after_failure(std::chrono::seconds pause);
  void set_device_clocks(DeviceClockReader reader);

  static double to_seconds(TimePoint t);
  // Unix seconds to a time point; kEarliestTime when out of range.
  static TimePoint from_seconds(double seconds);
  // Calendar fields read as host local time (as an instrument reports its
  // clock); nothing when they name no valid time.
  static std::optional<TimePoint> from_local_fields(int year, int month, int day, int hour, int minute, int second,
                                                    int microsecond = 0);

 private:
  struct Reading {
    TimePoint time;                      // network time at `taken`
    std::chrono::microseconds taken{0};  // monotonic clock
  };

  // The clock's readings in whole microseconds.
  TimePoint local_time() const;
  std::chrono::microseconds monotonic() const;

  CurrentTimeSettings settings_;
  std::shared_ptr<SntpClient> client_;
  const std::shared_ptr<Clock> clock_;
  DeviceClockReader device_clocks_;
  mutable std::mutex mutex_;
  std::optional<Reading> reading_;
  std::optional<std::chrono::microseconds> failedAt_;  // monotonic
};

// The process instance (system clocks, UDP client); no servers until
// set_servers is called with the installation's list.
CurrentTime& current_time();
// The process instance's current time in Unix seconds.
double trusted_now_seconds();

}  // namespace quillon
