/*
 * Writes a text report on the host from the proc and sys folders and a few system calls.
 * system_info_text goes through the sections in order, and the memory, CPU and boot time readers
 * throw when a value they need is missing. Failures in the network and frequency rows are
 * contained where they happen; others leave the function and lose the text gathered so far, after
 * which a caller can use system_info_fallback. The call blocks for the length of the CPU sample.
 */
#include "web/SystemInfoText.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/FixedDecimals.h"
#include "core/HostHelpers.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Shortest text that reads back as the same number, with a decimal point.
std::string plain_number(double value) {
  char text[64];
  // Seventeen significant digits bring back any finite double, so the loop ends with a faithful
  // text even when nothing shorter matches; 12.5 stops at precision 3.
  for (int precision = 1; precision < 18; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::stod(text) == value) break;
  }
  std::string out = text;
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::map<std::string, double> meminfo_kib(const fs::path& proc) {
  std::istringstream in(read_text(proc / "meminfo"));
  std::map<std::string, double> values;
  std::string key;
  double value = 0;
  std::string unit;
  // For "MemTotal: 16384 kB" the key is "MemTotal:" and the value 16384; getline then takes " kB",
  // so that the next read starts at a key. Lines without a unit work the same way.
  while (in >> key >> value) {
    std::getline(in, unit);
    if (!key.empty() && key.back() == ':') key.pop_back();
    values[key] = value;
  }
  // Checked here so that a missing row is named in the error; the at() calls in system_info_text
  // would throw without saying which.
  for (const char* needed : {"MemTotal", "MemAvailable", "SwapTotal"}) {
    if (!values.count(needed)) throw std::runtime_error(std::string("no ") + needed + " in meminfo");
  }
  return values;
}

// Divides by 2^30 bytes: 8388608 KiB come to exactly 8.
std::string gib(double kib) { return fixed2(kib * 1024.0 / 1073741824.0); }

struct CpuTimes {
  unsigned long long busy = 0, total = 0;
};

// The counters run from boot, so one reading gives only an average since then; system_info_text
// takes two and uses the difference.
CpuTimes cpu_times(const fs::path& proc) {
  std::istringstream in(read_text(proc / "stat"));
  std::string label;
  in >> label;
  if (label != "cpu") throw std::runtime_error("no cpu line in stat");
  std::vector<unsigned long long> fields;
  unsigned long long v = 0;
  // Stops after eight fields because the guest times that follow are already counted in user and
  // nice, and would be added twice. Four is the least accepted, so idle is always among them.
  for (int i = 0; i < 8 && in >> v; ++i) fields.push_back(v);
  if (fields.size() < 4) throw std::runtime_error("short cpu line in stat");
  CpuTimes t;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    t.total += fields[i];
    if (i != 3 && i != 4) t.busy += fields[i];  // idle and iowait are not busy
  }
  return t;
}

long long boot_time(const fs::path& proc) {
  std::istringstream in(read_text(proc / "stat"));
  std::string line;
  while (std::getline(in, line)) {
    // Matches at the start of the line only; 6 is the length of "btime ", so the rest is the
    // number of seconds since the epoch.
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  throw std::runtime_error("no btime in stat");
}

std::string cpuinfo_model(const fs::path& proc) {
  std::ifstream in(proc / "cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The first line in the file that matches any key wins, whatever the order of the keys here.
    // The match is case-sensitive, so the numeric "model" line of an x86 host is not taken for
    // "Model".
    for (const char* key : {"model name", "Model", "Hardware"}) {
      if (line.rfind(key, 0) == 0) {
        auto colon = line.find(':');
        if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
      }
    }
  }
  return "";
}

// Hardware threads of one core share a pair of physical id and core id, so the set counts them
// once: eight processors on four cores leave four pairs. The physical id is part of the pair
// because core ids repeat from socket to socket. It carries over from an earlier line and stays
// "0" where the host lists none.
std::optional<long> physical_cores(const fs::path& proc) {
  std::ifstream in(proc / "cpuinfo");
  if (!in) return std::nullopt;
  std::set<std::pair<std::string, std::string>> cores;
  std::string line, physical = "0";
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value starts after the colon and one blank; a line that ends at its colon gives an empty
    // value, not a substr out of range.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (line.rfind("physical id", 0) == 0) physical = value;
    if (line.rfind("core id", 0) == 0) cores.insert({physical, value});
  }
  if (cores.empty()) return std::nullopt;
  return static_cast<long>(cores.size());
}

// Writes to `out` as it goes, so when a later interface throws, the caller can still print the
// rows finished before it.
void network_rows(std::ostringstream& out, const SystemInfoSources& s) {
  out << "Local IP Address: " << (s.localAddress ? s.localAddress() : std::string("127.0.0.1")) << "\n";
  out << "\n";
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::runtime_error("cannot list the network interfaces");
  // Frees the list on the throwing paths as well.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, &::freeifaddrs);
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> lines;
  std::map<std::string, bool> up;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    const std::string name = a->ifa_name ? a->ifa_name : "";
    // getifaddrs gives an entry for each address, so a name can come up several times. `order`
    // keeps the sequence of first sight, which the map would sort away, and the test must come
    // before lines[name], which creates the key.
    if (!lines.count(name)) order.push_back(name);
    auto& own = lines[name];
    up[name] = (a->ifa_flags & IFF_UP) != 0;
    // An entry without an IP address adds no address line, but its interface is already noted and
    // still gets its speed, MTU and status.
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    own.push_back(std::string(family == AF_INET ? "  IPv4 Address: " : "  IPv6 Address: ") + host);
  }
  for (const std::string& name : order) {
    out << "\n" << "Interface: " << name << "\n";
    for (const auto& l : lines[name]) out << l << "\n";
    const fs::path net = s.sys_root / "class" / "net" / name;
    std::error_code ec;
    if (!fs::exists(net, ec)) throw std::runtime_error("no statistics for interface " + name);
    long speed = 0;
    try {
      speed = std::stol(read_text(net / "speed"));
    } catch (...) {
      speed = 0;  // virtual links report no speed
    }
    // The kernel can report -1 for an unknown speed, as on a link that is down; it is shown as 0.
    out << "  Speed: " << (speed < 0 ? 0 : speed) << " Mb/s\n";
    out << "  MTU: " << std::stol(read_text(net / "mtu")) << "\n";
    out << "  Status: " << (up[name] ? "Up" : "Down") << "\n";
  }
}

std::string runtime_version() {
#ifdef __VERSION__
  return __VERSION__;
#else
  return "unknown";
#endif
}

std::string runtime_implementation() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " + std::to_string(__GLIBCXX__);
#else
  return "unknown";
#endif
}

// The pointer width of this program, not of the kernel: 8 bytes give "64bit".
std::string word_width() { return std::to_string(sizeof(void*) * 8) + "bit"; }

std::string machine() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

}  // namespace

// For 93605 seconds, days is 1 and rest 7205, which gives "1 day, 2:00:05". A negative span, as
// when the clock was set back to before the boot time, counts as 0.
std::string uptime_text(long long seconds) {
  if (seconds < 0) seconds = 0;
  const long long days = seconds / 86400;
  const long long rest = seconds % 86400;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", rest / 3600, (rest % 3600) / 60, rest % 60);
  if (days == 0) return clock;
  return std::to_string(days) + (days == 1 ? " day, " : " days, ") + clock;
}

std::string system_info_text(const SystemInfoSources& s) {
  std::ostringstream out;
  // Taken once for both the date row and the uptime, so the wait for the CPU sample does not show
  // up in either.
  const std::time_t now = std::time(nullptr);
  utsname u{};
  if (::uname(&u) != 0) throw std::runtime_error("uname failed");
  out << "=== System Information ===\n\n";
  out << "Date and Time: " << local_time_text(now) << "\n";
  out << "Operating System: " << u.sysname << " " << u.release << " " << u.version << "\n";
  out << "Machine: " << u.machine << "\n";
  out << "Architecture: " << word_width() << "\n";
  out << "System Type: 64-bit\n";
  out << "Processor: " << cpuinfo_model(s.proc_root) << "\n\n";

  const auto mem = meminfo_kib(s.proc_root);
  const double total = mem.at("MemTotal"), available = mem.at("MemAvailable");
  out << "=== Memory Information ===\n";
  out << "Total Memory: " << gib(total) << " GB\n";
  out << "Available Memory: " << gib(available) << " GB\n";
  // Counts what is not available as used: 16000 KiB in total with 4000 available give 75 percent.
  // A total of zero gives 0, not a division by zero.
  const double load = total > 0 ? (total - available) / total * 100.0 : 0.0;
  out << "Memory Usage: " << plain_number(std::round(load * 10.0) / 10.0) << "%\n";
  out << "Swap Memory Total: " << gib(mem.at("SwapTotal")) << " GB\n\n";

  out << "=== Network Information ===\n";
  {
    std::ostringstream net;
    try {
      network_rows(net, s);
      out << net.str();
    } catch (const std::exception& e) {
      out << net.str() << "Error retrieving network information: " << e.what() << "\n";
    }
  }
  out << "\n=== C++ Runtime ===\n";
  out << "Runtime Version: " << runtime_version() << "\n";
  out << "Runtime Implementation: " << runtime_implementation() << "\n";
  out << "Runtime Compiler: " << runtime_version() << "\n";
  out << "Runtime Build: ('" << runtime_version() << "', '" << __DATE__ << " " << __TIME__ << "')\n\n";

  out << "=== System Metrics ===\n";
  auto physical = physical_cores(s.proc_root);
  out << "CPU Count (Physical): " << (physical ? std::to_string(*physical) : std::string("None")) << "\n";
  const long logical = ::sysconf(_SC_NPROCESSORS_ONLN);
  out << "CPU Count (Logical): " << (logical > 0 ? std::to_string(logical) : std::string("None")) << "\n";
  try {
    const fs::path freq = s.sys_root / "devices" / "system" / "cpu" / "cpu0" / "cpufreq";
    // The files hold kHz, so 2400000 becomes 2400 MHz. All three are read before anything is
    // written, which keeps the row whole or leaves it out.
    const double current = std::stod(read_text(freq / "scaling_cur_freq")) / 1000.0;
    const double low = std::stod(read_text(freq / "cpuinfo_min_freq")) / 1000.0;
    const double high = std::stod(read_text(freq / "cpuinfo_max_freq")) / 1000.0;
    out << "CPU Frequency: Current=" << fixed2(current) << "MHz, Min=" << fixed2(low) << "MHz, Max=" << fixed2(high)
        << "MHz\n";
  } catch (...) {
    // The host reports no frequencies: the row is left out.
  }
  const CpuTimes before = cpu_times(s.proc_root);
  std::this_thread::sleep_for(s.cpuSample);
  const CpuTimes after = cpu_times(s.proc_root);
  // The load over the sample alone: if total grew by 800 ticks and busy by 200, the usage is 25
  // percent. With a pause too short for any tick the span is 0, and so is the result.
  const double span = static_cast<double>(after.total - before.total);
  const double busy = span > 0 ? static_cast<double>(after.busy - before.busy) / span * 100.0 : 0.0;
  out << "CPU Usage: " << plain_number(std::round(busy * 10.0) / 10.0) << "%\n\n";
  const long long booted = boot_time(s.proc_root);
  out << "System Boot Time: " << local_time_text(static_cast<std::time_t>(booted)) << "\n";
  out << "System Uptime: " << uptime_text(static_cast<long long>(now) - booted) << "\n";
  return out.str();
}

// Works without the proc and sys sources, whose failure may be the reason for the call; if uname
// fails too, the platform and machine rows stay empty.
std::string system_info_fallback(const std::string& error) {
  utsname u{};
  std::string platform;
  if (::uname(&u) == 0) platform = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
  std::string out;
  out += "Error collecting system information: " + error + "\n";
  out += "Basic OS info: " + platform + "\n";
  out += "Architecture: " + word_width() + "\n";
  out += "Machine: " + machine() + "\n";
  out += "Runtime Version: " + runtime_version() + " (" + runtime_implementation() + ")\n";
  out += "Executable Path: " + getExecutedPath().string() + "\n";
  return out;
}

}  // namespace quillon
