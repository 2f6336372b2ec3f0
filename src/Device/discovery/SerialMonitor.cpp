#include "Device/discovery/SerialMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/Clock.h"
#include "core/Logger.h"

namespace quillon {

namespace {

// The first line of a small sysfs file; empty when it cannot be read.
std::string read_line(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[256];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return {};
  const std::string_view all(text, static_cast<std::size_t>(n));
  return std::string(all.substr(0, all.find('\n')));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Where `path` leads with every link followed, as the kernel resolved it
// (one open instead of a look-up per part); empty when it leads nowhere.
std::string resolved_path(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  char target[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// The USB adapter's ids and name, from the first folder above the port's
// device that has them.
void usb_details(const std::string& ttyFolder, const std::string& name, SerialPortRecord& rec) {
  std::string folder = resolved_path(ttyFolder + "/" + name + "/device");
  while (folder.size() > 1 && folder.front() == '/') {
    if (exists(folder + "/idVendor") && exists(folder + "/idProduct")) {
      try {
        rec.vid = std::stoi(read_line(folder + "/idVendor"), nullptr, 16);
        rec.pid = std::stoi(read_line(folder + "/idProduct"), nullptr, 16);
      } catch (...) {
      }
      std::string product = read_line(folder + "/product");
      if (!product.empty()) rec.description = product;
      return;
    }
    folder.erase(folder.rfind('/'));
  }
}

// The last part of where a link in sysfs points ("platform" for
// ../../bus/platform); empty when there is no such link.
std::string link_target_name(const std::string& path) {
  char target[512];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  const std::string_view text(target, static_cast<std::size_t>(n));
  const std::size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool on_platform_bus(const std::string& ttyFolder, const std::string& name) {
  return link_target_name(ttyFolder + "/" + name + "/device/subsystem") == "platform";
}

bool has_device(const std::string& ttyFolder, const std::string& name) {
  return exists(ttyFolder + "/" + name + "/device");
}

// The names in /dev of the families' ports, each family's sorted, families
// in their order. Read with readdir: the scan runs every second, and most of
// /dev is no port.
std::vector<std::pair<std::string_view, std::string>> port_names(const std::string& devFolder,
                                                                 const std::vector<std::string_view>& families) {
  std::vector<std::pair<std::string_view, std::string>> found;
  DIR* dev = ::opendir(devFolder.c_str());
  if (!dev) return found;
  while (const dirent* entry = ::readdir(dev)) {
    const std::string_view name(entry->d_name);
    for (const std::string_view family : families) {
      if (name.size() <= family.size() || !name.starts_with(family)) continue;
      if (!std::all_of(name.begin() + static_cast<long>(family.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      bool link = entry->d_type == DT_LNK;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st {};
        link = ::fstatat(::dirfd(dev), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode);
      }
      if (!link) found.emplace_back(family, std::string(name));
      break;
    }
  }
  ::closedir(dev);
  auto family_rank = [&](std::string_view family) {
    return std::find(families.begin(), families.end(), family) - families.begin();
  };
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    const auto ra = family_rank(a.first), rb = family_rank(b.first);
    return ra != rb ? ra < rb : a.second < b.second;
  });
  return found;
}

}  // namespace

std::vector<SerialPortRecord> list_serial_ports() { return list_serial_ports_in("/dev", "/sys/class/tty"); }

std::vector<SerialPortRecord> list_serial_ports_in(const std::string& devFolder, const std::string& ttyFolder) {
  static const std::vector<std::string_view> families = {"ttyS",   "ttyUSB", "ttyXRUSB", "ttyACM",
                                                         "ttyAMA", "rfcomm", "ttyAP"};
  std::vector<SerialPortRecord> out;
  for (const auto& [family, name] : port_names(devFolder, families)) {
    if (on_platform_bus(ttyFolder, name)) continue;
    // A ttyS with no device behind it is a placeholder, not a port.
    if (family == "ttyS" && !has_device(ttyFolder, name)) continue;
    SerialPortRecord rec;
    rec.device = devFolder + "/" + name;
    usb_details(ttyFolder, name, rec);
    out.push_back(std::move(rec));
  }
  return out;
}

ChangedPortsLister::ChangedPortsLister(std::string devFolder, std::string ttyFolder, std::shared_ptr<Clock> clock)
    : devFolder_(std::move(devFolder)), ttyFolder_(std::move(ttyFolder)), clock_(clock ? std::move(clock) : host_clock()) {}

std::optional<ChangedPortsLister::Stamp> ChangedPortsLister::stamp_now() const {
  struct stat st {};
  if (::stat(devFolder_.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
  return Stamp{ns(st.st_mtim), ns(st.st_ctim), static_cast<unsigned long long>(st.st_ino),
               static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_nlink)};
}

std::vector<SerialPortRecord> ChangedPortsLister::operator()() {
  const double steady = clock_->steady();
  // Read before the folder is, so a change made while it is read shows next time.
  const std::optional<Stamp> stamp = stamp_now();
  const bool settled = stamp && clock_->wall() - static_cast<double>(stamp->modified_ns) / 1e9 >= kStampSettled;
  if (settled && stamp == listedStamp_ && steady - listedAt_ < kRelistEvery) return listed_;
  listed_ = list_serial_ports_in(devFolder_, ttyFolder_);
  listedStamp_ = settled ? stamp : std::nullopt;
  listedAt_ = steady;
  return listed_;
}

SerialMonitor::SerialMonitor(Callback on_add, Callback on_remove, double interval, Lister lister)
    : on_add_(std::move(on_add)),
      on_remove_(std::move(on_remove)),
      interval_(interval),
      lister_(lister ? std::move(lister) : Lister(ChangedPortsLister())) {}

SerialMonitor::~SerialMonitor() { stop(); }

void SerialMonitor::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void SerialMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialMonitor::scan() {
  std::vector<std::pair<std::string, SerialPortRecord>> now;
  for (auto& rec : lister_()) {
    if (std::none_of(now.begin(), now.end(), [&](const auto& e) { return e.first == rec.device; }))
      now.emplace_back(rec.device, rec);
  }
  auto has = [](const auto& list, const std::string& key) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
  };
  // Known ports move to the new map before callbacks run, so a callback that
  // fails still leaves each departure reported once only.
  auto before = std::move(known_ports_);
  known_ports_ = now;
  for (const auto& [name, rec] : now) {
    if (!has(before, name) && on_add_) {
      try {
        on_add_(rec);
      } catch (const std::exception& e) {
        logger().error("serial monitor: adding", name, "failed:", e.what());
      }
    }
  }
  for (const auto& [name, rec] : before) {
    if (!has(now, name) && on_remove_) {
      try {
        on_remove_(rec);
      } catch (const std::exception& e) {
        logger().error("serial monitor: removing", name, "failed:", e.what());
      }
    }
  }
}

void SerialMonitor::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    try {
      scan();
    } catch (const std::exception& e) {
      // A failed listing leaves the known ports as they were.
      logger().error("serial monitor:", e.what());
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, interval_, [this] { return stop_; });
    if (stop_) return;
  }
}

}  // namespace quillon
