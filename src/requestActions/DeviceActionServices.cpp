#include "requestActions/DeviceActionServices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Device/links/LoggingConnection.h"
#include "Device/stations/Meteo.h"
#include "UserInterface/RequestSettings.h"
#include "requestActions/BadParameter.h"
#include "core/Numbers.h"

namespace quillon {

ConnectedDevices& DeviceActionServices::the_registry() const {
  return registry ? *registry : ConnectedDevices::instance();
}

LastValueContainer& DeviceActionServices::the_history() const {
  return history ? *history : LastValueContainer::instance();
}

LoggerClass& DeviceActionServices::the_log() const { return log ? *log : logger(); }

Json DeviceActionServices::the_setting(const std::string& key, const Json& fallback) const {
  return setting ? setting(key, fallback) : request_setting(key, fallback);
}

std::vector<RegistryEntry> DeviceActionServices::select(const Json& requested) const {
  std::vector<std::shared_ptr<disConnectable>> chosen;
  try {
    chosen = parseDevices ? parseDevices(requested) : select_entries(the_registry().get_devices(), requested);
  } catch (const std::invalid_argument&) {
    // Both selections refuse only a "devices" value that is not a list.
    throw BadParameter("devices", "a list of serials");
  }
  std::vector<RegistryEntry> out;
  out.reserve(chosen.size());
  for (const auto& entry : chosen) {
    if (!entry) continue;
    if (auto device = std::dynamic_pointer_cast<Device>(entry)) {
      out.push_back({device->serial(), device});
    } else if (auto meteo = std::dynamic_pointer_cast<Meteo>(entry)) {
      out.push_back({meteo->serial(), nullptr});
    } else if (otherSerial) {
      if (auto serial = otherSerial(*entry)) out.push_back({*serial, nullptr});
    }
  }
  return out;
}

std::vector<std::shared_ptr<Device>> DeviceActionServices::instruments() const {
  if (rzDevices) return rzDevices();
  return the_registry().entries_of<Device>();
}

bool device_equals(const Device& device, const Json& value) {
  if (value.is_string()) return device == std::string_view(value.get_ref<const std::string&>());
  if (value.is_number_integer()) return device == value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e18) return false;
    return device == static_cast<long long>(d);
  }
  return false;
}

std::vector<std::shared_ptr<disConnectable>> select_entries(const std::vector<std::shared_ptr<disConnectable>>& entries,
                                                            const Json& requested) {
  std::vector<std::shared_ptr<disConnectable>> out;
  auto seen = [&](const std::shared_ptr<disConnectable>& e) { return std::find(out.begin(), out.end(), e) != out.end(); };
  const bool all = !given(requested);
  if (!all && !requested.is_array() && !entries.empty()) {
    throw std::invalid_argument("the devices selection must be a list of serials");
  }
  for (const auto& entry : entries) {
    if (!entry || seen(entry)) continue;
    if (all) {
      out.push_back(entry);
      continue;
    }
    auto device = std::dynamic_pointer_cast<Device>(entry);
    if (!device) continue;
    for (const auto& member : requested) {
      if (device_equals(*device, member)) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

bool given(const Json& value) { return json_truthy(value); }

Json request_params(const Request& request) {
  if (request.command.is_object()) {
    auto it = request.command.find("Params");
    if (it != request.command.end() && it->is_object()) return *it;
  }
  return Json::object();
}

Json param(const Json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? Json() : *it;
}

std::string printed_value(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return escaped_text(value.get_ref<const std::string&>());
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
  if (value.is_number_float()) return double_text(value.get<double>());
  return escaped_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string printed_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += "'" + escaped_text(texts[i]) + "'";
  }
  return out + "]";
}

long long history_period(const Json& value) {
  // Beyond two hours a window holds nothing more (an hour of ring plus
  // the silent seconds since), so larger requests are cut to keep sizes sane.
  constexpr long long kLargest = 1'000'000;
  long long period = 3600;
  if (value.is_boolean()) {
    period = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    const auto u = value.get<unsigned long long>();
    period = u > static_cast<unsigned long long>(kLargest) ? kLargest : static_cast<long long>(u);
  } else if (value.is_number_integer()) {
    period = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw BadParameter("period", "a finite number");
    const double cut = std::trunc(d);
    period = cut > kLargest ? kLargest : cut < -kLargest ? -kLargest : static_cast<long long>(cut);
  } else if (value.is_string()) {
    NumberSyntax syntax;
    syntax.allow_non_finite = false;
    if (auto n = parse_int(value.get_ref<const std::string&>(), 10, syntax)) {
      period = *n;
    } else {
      // A whole number too long for 64 bits is still a whole number.
      const auto& t = value.get_ref<const std::string&>();
      auto first = t.find_first_not_of(" \t\r\n\f\v");
      auto last = t.find_last_not_of(" \t\r\n\f\v");
      bool digits = first != std::string::npos;
      if (digits) {
        std::size_t i = first;
        const bool negative = t[i] == '-';
        if (t[i] == '+' || t[i] == '-') ++i;
        digits = i <= last && std::all_of(t.begin() + i, t.begin() + last + 1,
                                          [](char c) { return (c >= '0' && c <= '9') || c == '_'; }) &&
                 t[i] != '_' && t[last] != '_';
        if (digits) period = negative ? 0 : kLargest;
      }
    }
  }
  return std::clamp(period, 0LL, kLargest);
}

EtokenRequireLevel external_level(const DeviceActionServices& services) {
  return json_truthy(services.the_setting("disabledExternalLogin", true)) ? EtokenRequireLevel::NeverRequire
                                                                          : EtokenRequireLevel::requireOnWifi;
}

}  // namespace quillon
