#pragma once
// The service's fixed values: version text, data folder and the fixed file
// paths in it, update folder, built-in default configuration, log category
// switches, spectrum type names, endpoints and the unit's serial. Worked out
// once at first use and never changed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/InstallSettings.h"
#include "core/JsonText.h"

namespace quillon {

// The WebSocket channel the local store's status pushes go to; the gateway
// keeps its subscriber set from the start, so a page can subscribe to it.
inline constexpr char kStoreStatusChannel[] = "UI";

struct Constants {
  std::string quillonVersion;
  std::string APP_NAME = "Quillon";
  std::string APP_AUTHOR = "Kelvaro";
  std::optional<std::string> NeridaHOST;  // installation setting
  int NeridaPORT = 8006;
  std::vector<std::pair<int, std::string>> spectrumtypedict;
  std::filesystem::path basePath;
  Json default_config;
  std::string update_path;
  std::filesystem::path websocketPath;
  std::filesystem::path mqttPath;
  std::filesystem::path passwordPath;
  std::filesystem::path mqttpasswordPath;
  std::filesystem::path mqttmqttkeyfilePath;
  std::filesystem::path mqttmqttcertfilePath;
  std::filesystem::path mqttmqttca_certPath;
  std::optional<std::string> defaultPassword;  // installation setting
  int webSocketMaxClients = 20;
  std::optional<std::string> updateServerURL;  // none while the host is not set
  std::string QG500Serial;
  std::vector<std::pair<std::string, bool>> loggingConfig;
  InstallSettings install;

  // Name of a spectrum type code, or none.
  std::optional<std::string> spectrum_type_name(int code) const;
};

// What the fixed values are worked out from; tests give their own.
struct ConstantsInputs {
  std::filesystem::path assets;       // folder of `version`, `commitID`, `installation.json`
  std::string system;                 // "linux", "windows", "darwin"
  std::string start_path;             // argv[0]
  std::function<std::string(const std::string&)> environment;  // process environment, "" when unset
  std::function<std::string(const std::string&)> unit_variable;  // get_env_variable
};

// Throws std::runtime_error("Unsupported system: <name>") for other systems.
Constants make_constants(const ConstantsInputs& inputs);

// The built-in defaults of the configuration, with the store folder under `base`.
Json make_default_config(const std::filesystem::path& base);

// The process's fixed values.
const Constants& constants();

}  // namespace quillon
