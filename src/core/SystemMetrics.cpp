#include "core/SystemMetrics.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/Clock.h"
#include "core/Constants.h"
#include "core/Logger.h"
#include "core/Numbers.h"
#include "core/ProcessInstance.h"
#include "core/RotatingFileHandler.h"
#include "core/Subprocess.h"
#include "core/ThreadJoin.h"
#include "core/Trim.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A percentage as the statistics give it (one decimal), shown without decimals.
std::string whole_percent(double value) {
  double shown = round_half_even(round_half_even(value, 1), 0);
  return std::to_string(static_cast<long long>(shown));
}

struct Throttle {
  const char* name;
  std::uint64_t now, ever;
};
const Throttle kThrottleBits[] = {
    {"uv", 0x1, 0x10000}, {"freq", 0x2, 0x20000}, {"throt", 0x4, 0x40000}, {"tcap", 0x8, 0x80000}};

double steady_seconds() { return host_clock()->steady(); }

}  // namespace

SystemMetricsLogger::SystemMetricsLogger(SystemMetricsSettings settings, LoggerClass& log)
    : settings_(std::move(settings)), log_(log) {
  if (!settings_.monotonic_seconds) settings_.monotonic_seconds = steady_seconds;
}

SystemMetricsLogger::~SystemMetricsLogger() { stop(); }

fs::path SystemMetricsLogger::file() const { return settings_.data_folder / "logs" / "system_metrics.log"; }

bool SystemMetricsLogger::facility_available() const {
  std::error_code ec;
  return fs::exists(settings_.proc_root / "meminfo", ec) && fs::exists(settings_.proc_root / "stat", ec);
}

bool SystemMetricsLogger::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void SystemMetricsLogger::start(const std::optional<std::string>& serial) {
  if (running()) return;
  if (!serial || serial->empty() || *serial == "UNKNOWN") {
    log_.info("general", "system_metrics: no device serial detected — telemetry disabled");
    return;
  }
  if (!facility_available()) {
    log_.warning("system_metrics: " + settings_.proc_root.string() + " not available — telemetry disabled");
    return;
  }
  if (thread_.joinable()) thread_.join();
  fs::create_directories(file().parent_path());
  file_ = std::make_unique<RotatingFileHandler>(file(), settings_.max_bytes, settings_.backup_count);
  std::string interval = std::to_string(settings_.sample_interval.count() / 1000);
  write_line("=== system_metrics logger started (serial=" + *serial + ", interval=" + interval +
             "s, file=" + fs::absolute(file()).string() + ") ===");
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = false;
    running_ = true;
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    std::lock_guard lock(mutex_);
    running_ = false;
    throw;
  }
  log_.info("general", "system_metrics: telemetry thread started (serial=" + *serial + ")");
}

void SystemMetricsLogger::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_all();
  join_unless_self(thread_);
}

void SystemMetricsLogger::write_line(const std::string& message) {
  file_->emit(LoggerClass::time_stamp_now() + " " + message);
}

void SystemMetricsLogger::loop() {
  // First readings only set the baselines of the two processor figures.
  last_host_ = read_host_cpu();
  if (auto own = read_own_cpu_seconds()) last_own_ = std::make_pair(*own, settings_.monotonic_seconds());
  std::unique_lock lock(mutex_);
  auto period = settings_.first_sample_delay;
  while (!wake_.wait_for(lock, period, [this] { return stop_requested_; })) {
    lock.unlock();
    try {
      write_line(format_sample());
    } catch (const std::exception& e) {
      try {
        log_.error("system_metrics sample failed: " + std::string(e.what()));
      } catch (...) {
      }
    } catch (...) {
    }
    lock.lock();
    period = settings_.sample_interval;
  }
  running_ = false;
}

std::optional<SystemMetricsLogger::CpuTimes> SystemMetricsLogger::read_host_cpu() const {
  std::ifstream in(settings_.proc_root / "stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  std::vector<std::uint64_t> fields;
  std::uint64_t v = 0;
  while (fields.size() < 8 && in >> v) fields.push_back(v);
  if (fields.size() < 5) return std::nullopt;
  fields.resize(8, 0);
  CpuTimes t;
  for (auto f : fields) t.total += f;
  std::uint64_t idle = fields[3] + fields[4];  // idle and waiting for input/output
  t.busy = t.total - idle;
  return t;
}

std::optional<double> SystemMetricsLogger::read_own_cpu_seconds() const {
  auto text = read_text(settings_.proc_root / "self" / "stat");
  if (!text) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // utime and stime are fields 14 and 15 of the whole line: 12 and 13 here.
  if (fields.size() < 13) return std::nullopt;
  auto utime = parse_int(fields[11]), stime = parse_int(fields[12]);
  if (!utime || !stime) return std::nullopt;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  return static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
}

std::optional<std::uint64_t> SystemMetricsLogger::read_own_rss_bytes() const {
  std::ifstream in(settings_.proc_root / "self" / "statm");
  std::uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> SystemMetricsLogger::read_cpu_temperature_c() const {
  auto text = read_text(settings_.sys_root / "class" / "thermal" / "thermal_zone0" / "temp");
  if (!text) return std::nullopt;
  auto milli = parse_int(trim(*text));
  if (!milli) return std::nullopt;
  return static_cast<double>(*milli) / 1000.0;
}

std::optional<std::string> SystemMetricsLogger::read_throttled_flags() const {
  CommandResult r = run_command({settings_.vcgencmd.string(), "get_throttled"}, settings_.vcgencmd_timeout);
  if (!r.started || r.timed_out || r.exit_status != 0) return std::nullopt;
  std::string out = trim(r.output);
  std::size_t eq = out.find('=');
  if (eq == std::string::npos) return std::nullopt;
  return out.substr(eq + 1);
}

std::string SystemMetricsLogger::decode_throttled(const std::optional<std::string>& hex_str) {
  const std::string unknown = "uv=?/? freq=?/? throt=?/? tcap=?/?";
  if (!hex_str) return unknown;
  auto v = parse_int(*hex_str, 16);
  if (!v) return unknown;
  auto bits = static_cast<std::uint64_t>(*v);
  std::string out;
  for (const auto& t : kThrottleBits) {
    if (!out.empty()) out += ' ';
    out += std::string(t.name) + "=" + ((bits & t.now) ? "1" : "0") + "/" + ((bits & t.ever) ? "1" : "0");
  }
  return out;
}

std::uint64_t SystemMetricsLogger::file_size(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string SystemMetricsLogger::format_sample() {
  // Memory and swap: all four fields or none.
  std::string avail = "-1", free_mem = "-1", swap = "-1", swap_pct = "-1";
  {
    std::ifstream in(settings_.proc_root / "meminfo");
    std::optional<std::uint64_t> mem_available, mem_free, swap_total, swap_free;
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb) {
      std::getline(in, unit);
      if (key == "MemAvailable:") mem_available = kb * 1024;
      if (key == "MemFree:") mem_free = kb * 1024;
      if (key == "SwapTotal:") swap_total = kb * 1024;
      if (key == "SwapFree:") swap_free = kb * 1024;
    }
    if (mem_available && mem_free && swap_total && swap_free && *swap_free <= *swap_total) {
      std::uint64_t used = *swap_total - *swap_free;
      avail = std::to_string(*mem_available / kMiB);
      free_mem = std::to_string(*mem_free / kMiB);
      swap = std::to_string(used / kMiB);
      double pct = *swap_total ? round_half_even(static_cast<double>(used) / static_cast<double>(*swap_total) * 100, 1) : 0.0;
      swap_pct = std::to_string(static_cast<long long>(pct));
    }
  }
  std::string cpu = "-1";
  if (auto now = read_host_cpu()) {
    if (last_host_ && now->total > last_host_->total) {
      double busy = static_cast<double>(now->busy - std::min(now->busy, last_host_->busy));
      double total = static_cast<double>(now->total - last_host_->total);
      cpu = whole_percent(std::min(100.0, busy / total * 100.0));
    } else if (last_host_) {
      cpu = "0";
    }
    last_host_ = now;
  }
  std::string rss = "-1", own_cpu = "-1";
  {
    auto bytes = read_own_rss_bytes();
    auto seconds = read_own_cpu_seconds();
    double wall = settings_.monotonic_seconds();
    if (bytes && seconds) {
      rss = std::to_string(*bytes / kMiB);
      if (last_own_ && wall > last_own_->second) {
        own_cpu = whole_percent(std::max(0.0, (*seconds - last_own_->first) / (wall - last_own_->second) * 100.0));
      } else {
        own_cpu = "0";
      }
      last_own_ = std::make_pair(*seconds, wall);
    }
  }
  std::string temp = "?";
  if (auto t = read_cpu_temperature_c()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", *t);
    temp = buf;
  }
  auto flags = read_throttled_flags();
  std::string throttled = flags.value_or("?");
  std::string decoded = decode_throttled(flags);
  std::string db = std::to_string(file_size(settings_.data_folder / "buffer.db") / kMiB);
  std::string wal = std::to_string(file_size(settings_.data_folder / "buffer.db-wal") / 1024);
  return "cpu=" + cpu + "% mem_avail=" + avail + "M mem_free=" + free_mem + "M swap=" + swap + "M(" + swap_pct +
         "%) quillon_rss=" + rss + "M quillon_cpu=" + own_cpu + "% temp=" + temp + "C throttled=" + throttled + " " +
         decoded + " db=" + db + "M wal=" + wal + "K";
}

void start_system_metrics_logger(const std::optional<std::string>& serial) {
  SystemMetricsLogger& instance = ProcessInstance<SystemMetricsLogger>::get([](NoInstanceSettings) {
    SystemMetricsSettings settings;
    settings.data_folder = constants().basePath;
    return new SystemMetricsLogger(settings, logger());
  });
  instance.start(serial);
}

}  // namespace quillon
