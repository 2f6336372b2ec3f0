#include "host/CurrentTime.h"

#include <time.h>

#include <ctime>
#include <algorithm>
#include <cmath>
#include <thread>

namespace quillon {
namespace {

struct ServerAddress {
  std::string host;
  int port;
};

ServerAddress split_server(const std::string& entry, int default_port) {
  auto parse_port = [&](const std::string& text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) return -1;
    return std::stoi(text);
  };
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return {entry, default_port};
    std::string host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') return {host, parse_port(entry.substr(close + 2))};
    return {host, default_port};
  }
  auto colon = entry.find(':');
  if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    return {entry.substr(0, colon), parse_port(entry.substr(colon + 1))};
  }
  return {entry, default_port};
}

std::chrono::microseconds whole_micros(double seconds) {
  return std::chrono::microseconds(std::llround(seconds * 1e6));
}

}  // namespace

CurrentTime::CurrentTime(CurrentTimeSettings settings, std::shared_ptr<SntpClient> client,
                         std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)),
      client_(client ? std::move(client) : std::make_shared<UdpSntpClient>()),
      clock_(clock ? std::move(clock) : host_clock()) {}

TimePoint CurrentTime::local_time() const { return TimePoint{whole_micros(clock_->wall())}; }

std::chrono::microseconds CurrentTime::monotonic() const { return whole_micros(clock_->steady()); }

double CurrentTime::to_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

TimePoint CurrentTime::from_seconds(double seconds) {
  // Readings before the Unix epoch or beyond year 9999 are not times a server gives.
  constexpr double kMax = 253402300799.0;
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > kMax) return kEarliestTime;
  return TimePoint{std::chrono::microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)))};
}

std::optional<TimePoint> CurrentTime::from_local_fields(int year, int month, int day, int hour, int minute,
                                                        int second, int microsecond) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1900 || year > 9999 || !date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 59 || microsecond < 0 || microsecond > 999999) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  const std::time_t t = ::mktime(&fields);
  if (t == static_cast<std::time_t>(-1) && !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31)) {
    return std::nullopt;
  }
  return TimePoint{seconds(t) + microseconds(microsecond)};
}

void CurrentTime::set_servers(std::vector<std::string> servers) {
  std::lock_guard lock(mutex_);
  settings_.servers = std::move(servers);
}

void CurrentTime::set_retry_after_failure(std::chrono::seconds pause) {
  std::lock_guard lock(mutex_);
  settings_.retryAfterFailure = pause;
}

void CurrentTime::set_device_clocks(DeviceClockReader reader) {
  std::lock_guard lock(mutex_);
  device_clocks_ = std::move(reader);
}

TimePoint CurrentTime::getTime(const std::string& server) {
  try {
    ServerAddress address = split_server(server, settings_.port);
    if (address.port <= 0) return kEarliestTime;
    auto reading = client_->query(address.host, address.port, settings_.version, settings_.timeout);
    return reading ? from_seconds(*reading) : kEarliestTime;
  } catch (...) {
    return kEarliestTime;
  }
}

TimePoint CurrentTime::get_ntp_time() {
  const std::chrono::microseconds start = monotonic();
  std::vector<std::string> servers;
  {
    std::lock_guard lock(mutex_);
    if (reading_ && start - reading_->taken < settings_.keep) return reading_->time + (start - reading_->taken);
    if (failedAt_ && settings_.retryAfterFailure.count() > 0 && start - *failedAt_ < settings_.retryAfterFailure)
      return kEarliestTime;
    servers = settings_.servers;
  }
  if (servers.empty()) return kEarliestTime;

  // Every server at once; each reading is brought back to the pass's start
  // so that carrying it forward by the monotonic clock stays exact.
  std::vector<TimePoint> readings(servers.size(), kEarliestTime);
  {
    std::vector<std::jthread> workers;
    workers.reserve(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      workers.emplace_back([this, &servers, &readings, i, start] {
        TimePoint t = getTime(servers[i]);
        if (t > kEarliestTime) t -= monotonic() - start;
        readings[i] = std::max(t, kEarliestTime);
      });
    }
  }
  TimePoint best = kEarliestTime;
  for (TimePoint t : readings) best = std::max(best, t);
  if (best <= kEarliestTime) {
    std::lock_guard lock(mutex_);
    failedAt_ = start;
    return kEarliestTime;
  }

  std::lock_guard lock(mutex_);
  failedAt_.reset();
  // An overlapping pass may have stored a later reading meanwhile; either is
  // a fresh answer, keep the one taken last.
  if (!reading_ || reading_->taken <= start) reading_ = Reading{best, start};
  return reading_->time + (monotonic() - reading_->taken);
}

TimePoint CurrentTime::getCurrentTime(bool includeDevicesTime) {
  TimePoint max_time = std::max(get_ntp_time(), local_time());
  if (includeDevicesTime) {
    DeviceClockReader reader;
    {
      std::lock_guard lock(mutex_);
      reader = device_clocks_;
    }
    if (reader) {
      for (TimePoint t : reader()) max_time = std::max(max_time, t);
    }
  }
  return max_time;
}

double trusted_now_seconds() { return CurrentTime::to_seconds(current_time().getCurrentTime()); }

CurrentTime& current_time() {
  static CurrentTime instance;
  return instance;
}

}  // namespace quillon
