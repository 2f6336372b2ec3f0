#pragma once
// Identity record of one instrument: serial, type code, subtype and the
// display name people see. The display name comes from the subtype table
// (assets/subtypeMap.json), loaded once at start-up.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/JsonText.h"

namespace quillon {

class DeviceInfo {
 public:
  // Named construction: DeviceInfo({.serial = "123", .type = "410", .subtype = "1"}).
  struct Fields {
    std::string serial = "";
    std::string type = "";
    std::string firmware = "";
    std::string deviceName = "";
    std::string memorySize = "";
    std::string subtype = "";
  };

  std::string serial;
  std::string type;
  std::string subtype;
  std::string firmware;
  std::string deviceName;
  std::string memorySize;
  // Display name, derived at construction; callers may assign it afterwards.
  std::string name;

  DeviceInfo() : DeviceInfo(Fields{}) {}
  explicit DeviceInfo(Fields f)
      : serial(std::move(f.serial)),
        type(std::move(f.type)),
        subtype(std::move(f.subtype)),
        firmware(std::move(f.firmware)),
        deviceName(std::move(f.deviceName)),
        memorySize(std::move(f.memorySize)),
        name(display_name(type, subtype)) {}
  DeviceInfo(std::string serial_, std::string type_, std::string firmware_ = "",
             std::string deviceName_ = "", std::string memorySize_ = "", std::string subtype_ = "")
      : DeviceInfo(Fields{std::move(serial_), std::move(type_), std::move(firmware_),
                          std::move(deviceName_), std::move(memorySize_), std::move(subtype_)}) {}

  bool operator==(const DeviceInfo&) const = default;

  // Display name of a model and subtype: the table's name, else "RZ " and
  // the type code. Both keys are compared exactly as given. A table member
  // for the type code that is not an object is an error.
  static std::string display_name(const std::string& type, const std::string& subtype) {
    const auto table = type_map();
    if (table && table->is_object()) {
      auto it = table->find(type);
      if (it != table->end()) {
        if (!it->is_object()) {
          throw std::runtime_error("subtype table entry for type " + type + " is not an object");
        }
        auto sub = it->find(subtype);
        if (sub != it->end() && sub->is_string() && !sub->get_ref<const std::string&>().empty()) {
          return sub->get<std::string>();
        }
      }
    }
    return "RZ " + type;
  }

  // Reads the subtype table from `file` and makes it the process table.
  // A missing, unreadable or invalid file throws: start-up must not go on
  // with a half-known table.
  static void load_type_map(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open subtype table " + file.string());
    Json parsed = Json::parse(in);  // throws on invalid JSON
    if (!parsed.is_object()) throw std::runtime_error("subtype table " + file.string() + " is not an object");
    set_type_map(std::move(parsed));
  }

  // Replaces the process table (start-up and tests).
  static void set_type_map(Json table) {
    auto fresh = std::make_shared<const Json>(std::move(table));
    std::lock_guard lock(table_mutex());
    table_slot() = std::move(fresh);
  }

  static std::shared_ptr<const Json> type_map() {
    std::lock_guard lock(table_mutex());
    return table_slot();
  }

 private:
  static std::mutex& table_mutex() {
    static std::mutex m;
    return m;
  }
  static std::shared_ptr<const Json>& table_slot() {
    static std::shared_ptr<const Json> table;
    return table;
  }
};

}  // namespace quillon
