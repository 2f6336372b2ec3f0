#pragma once
// What the device and measurement actions reach beyond the request: the
// registry selection, the live values and history, the logger, the
// part-size chooser. Empty members mean the process instances; tests and
// the composition root swap them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/protocol/PartSizeChooser.h"
#include "Measurement/LastValueContainer.h"
#include "UserInterface/EtokenRequireLevel.h"
#include "UserInterface/Request.h"
#include "core/JsonText.h"
#include "core/Logger.h"

namespace quillon {

// One registry entry as the actions see it: its serial and, for an
// instrument, its Device (null for the weather station).
struct RegistryEntry {
  std::string serial;
  std::shared_ptr<Device> device;
};

struct DeviceActionServices {
  // The registry entries a request names (see select_entries); empty: the
  // selection over `registry`.
  std::function<std::vector<std::shared_ptr<disConnectable>>(const Json& requested)> parseDevices;
  // Every registered instrument in registry order; empty: from `registry`.
  std::function<std::vector<std::shared_ptr<Device>>()> rzDevices;
  // Serial of an entry that is neither an instrument nor the weather
  // station; empty or no value: such entries are passed over.
  std::function<std::optional<std::string>(const disConnectable&)> otherSerial;
  ConnectedDevices* registry = nullptr;     // null: the process registry
  LastValueContainer* history = nullptr;    // null: the process instance
  // An "app" setting with its fallback; empty: the request core's reader.
  std::function<Json(const std::string& key, const Json& fallback)> setting;
  LoggerClass* log = nullptr;               // null: the process logger

  ConnectedDevices& the_registry() const;
  LastValueContainer& the_history() const;
  LoggerClass& the_log() const;
  Json the_setting(const std::string& key, const Json& fallback) const;

  // The entries named by `requested` in registry order, each once; throws
  // BadParameter for a selection that is not a list while any entry is
  // registered.
  std::vector<RegistryEntry> select(const Json& requested) const;
  std::vector<std::shared_ptr<Device>> instruments() const;
};

// The selection rule of requests over a list of registry entries: every
// entry (each once) when `requested` is not given; otherwise the
// instruments equal to a member (a text equal to the serial, a whole number
// equal to the serial read as a number). The weather station equals no
// member. Throws std::invalid_argument for a given selection that is not a
// list while any entry is registered.
std::vector<std::shared_ptr<disConnectable>> select_entries(const std::vector<std::shared_ptr<disConnectable>>& entries,
                                                            const Json& requested);

// Whether an instrument equals one request value (text or whole number).
bool device_equals(const Device& device, const Json& value);

// A parameter is given when it is present and not null, false, 0, "", [] or {}.
bool given(const Json& value);
// The request's "Params" object (an empty object when absent).
Json request_params(const Request& request);
// A parameter, or null when absent.
Json param(const Json& params, const char* key);

// The printed form of a request value in log lines and error texts: a text
// as it is (control characters escaped), numbers in decimal, null as None,
// booleans as True or False, anything else as its JSON text, escaped.
std::string printed_value(const Json& value);
// ['a', 'b'] of texts, [] when empty.
std::string printed_list(const std::vector<std::string>& texts);

// The window length of the history actions: whole numbers as they are,
// fractions cut toward zero, true 1, false 0, a text holding a whole decimal
// number that number, anything else 3600. Never negative: zero or less
// gives 0. Throws BadParameter for a number that is not finite.
long long history_period(const Json& value);

// "NeverRequire" when disabledExternalLogin (fallback true) is on, else "requireOnWifi".
EtokenRequireLevel external_level(const DeviceActionServices& services);

}  // namespace quillon
