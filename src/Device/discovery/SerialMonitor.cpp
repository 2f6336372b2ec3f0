#include "Device/discovery/SerialMonitor.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/Logger.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

void usb_details(const std::string& name, SerialPortRecord& rec) {
  std::error_code ec;
  fs::path dev = fs::canonical(fs::path("/sys/class/tty") / name / "device", ec);
  if (ec) return;
  for (fs::path p = dev; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (fs::exists(p / "idVendor", ec) && fs::exists(p / "idProduct", ec)) {
      try {
        rec.vid = std::stoi(read_line(p / "idVendor"), nullptr, 16);
        rec.pid = std::stoi(read_line(p / "idProduct"), nullptr, 16);
      } catch (...) {
      }
      std::string product = read_line(p / "product");
      if (!product.empty()) rec.description = product;
      return;
    }
  }
}

bool on_platform_bus(const std::string& name) {
  std::error_code ec;
  fs::path sub = fs::canonical(fs::path("/sys/class/tty") / name / "device" / "subsystem", ec);
  return !ec && sub.filename() == "platform";
}

}  // namespace

std::vector<SerialPortRecord> list_serial_ports() {
  static const char* families[] = {"ttyS", "ttyUSB", "ttyXRUSB", "ttyACM", "ttyAMA", "rfcomm", "ttyAP"};
  std::vector<SerialPortRecord> out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/dev", ec)) {
    if (entry.is_symlink(ec)) continue;
    names.push_back(entry.path().filename().string());
  }
  for (const char* family : families) {
    std::vector<std::string> matched;
    const std::string f = family;
    for (const auto& n : names) {
      if (n.size() > f.size() && n.compare(0, f.size(), f) == 0 &&
          std::all_of(n.begin() + static_cast<long>(f.size()), n.end(), ::isdigit))
        matched.push_back(n);
    }
    std::sort(matched.begin(), matched.end());
    for (const auto& n : matched) {
      if (on_platform_bus(n)) continue;
      // A ttyS with no device behind it is a placeholder, not a port.
      if (f == "ttyS" && !fs::exists(fs::path("/sys/class/tty") / n / "device", ec)) continue;
      SerialPortRecord rec;
      rec.device = "/dev/" + n;
      usb_details(n, rec);
      out.push_back(std::move(rec));
    }
  }
  return out;
}

SerialMonitor::SerialMonitor(Callback on_add, Callback on_remove, double interval, Lister lister)
    : on_add_(std::move(on_add)), on_remove_(std::move(on_remove)), interval_(interval), lister_(std::move(lister)) {}

SerialMonitor::~SerialMonitor() { stop(); }

void SerialMonitor::start() {
  if (_thread.joinable()) return;
  _thread = std::thread([this] { run(); });
}

void SerialMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (_thread.joinable()) _thread.join();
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
  auto before = std::move(_known_ports);
  _known_ports = now;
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
