/*
 * Checks a requested configuration by walking its "app" section in step with the built-in
 * defaults, using each default as the model for the kind of value allowed. The dotted path built
 * on the way down, such as app.mqtt.port, picks out the settings with stricter rules: ports and
 * the store folder. The first problem ends the walk and comes back as text, while an empty
 * optional means that none was found. The "ui" section is checked only for being an object.
 */
#include "core/ConfigCheck.h"

#include <unistd.h>

#include <cmath>
#include <set>

namespace quillon {

namespace fs = std::filesystem;

namespace {

// These names must match the dotted paths that value_problem builds. A port missing here would be
// checked as a plain number, and 70000 would pass.
const std::set<std::string>& port_settings() {
  static const std::set<std::string> names{"app.tcpPort", "app.wsPort", "app.deviceTcpPort", "app.mqtt.port"};
  return names;
}

constexpr const char* kStoreFolder = "app.autoDownload.path";

std::string invalid(const std::string& where, const std::string& expected) {
  return "Invalid setting " + where + ": " + expected + " is expected";
}

std::optional<std::string> value_problem(const Json& value, const Json& model, const std::string& where,
                                         const fs::path& data_folder) {
  // Tested before the model's kind, because the default is a text and would let any text through.
  if (where == kStoreFolder) return store_folder_problem(value, data_folder);
  if (port_settings().count(where)) {
    const bool whole = value.is_number_integer() || value.is_number_unsigned();
    // An unsigned value too large for long long turns negative in the conversion, so
    // 18446744073709551615 becomes -1 and fails the lower bound. A float such as 8000.0 is refused
    // as well.
    if (!whole || value.get<long long>() < 1 || value.get<long long>() > 65535) {
      return invalid(where, "a port number from 1 to 65535");
    }
    return std::nullopt;
  }
  if (model.is_boolean()) {
    // 1 and 0 stand for true and false wherever settings are compared.
    const bool flag = value.is_boolean() ||
                      ((value.is_number_integer() || value.is_number_unsigned()) &&
                       (value.get<long long>() == 0 || value.get<long long>() == 1));
    return flag ? std::nullopt : std::optional(invalid(where, "true or false"));
  }
  if (model.is_number()) {
    // NaN compares false with 0, so the sign test alone would let it pass.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
      return invalid(where, "a number of 0 or more");
    }
    return std::nullopt;
  }
  if (model.is_string()) return value.is_string() ? std::nullopt : std::optional(invalid(where, "a text"));
  if (model.is_array()) return value.is_array() ? std::nullopt : std::optional(invalid(where, "a list"));
  if (model.is_object()) {
    if (!value.is_object()) return invalid(where, "an object");
    // The walk follows the model's keys: a setting without a default is not examined, and a
    // default that the candidate omits is no problem. List items are not checked either.
    for (auto it = model.begin(); it != model.end(); ++it) {
      auto given = value.find(it.key());
      if (given == value.end()) continue;
      if (auto problem = value_problem(*given, it.value(), where + "." + it.key(), data_folder)) return problem;
    }
  }
  return std::nullopt;
}

bool has_control_character(const std::string& text) {
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and count as control
  // characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Compares whole path parts, so /srv/data2 is not inside /srv/data although the text begins alike.
// A folder counts as inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> store_folder_problem(const Json& path, const fs::path& data_folder) {
  const std::string expected = "an absolute folder path inside the data folder or where the program may write";
  if (!path.is_string()) return invalid(kStoreFolder, expected);
  const std::string text = path.get<std::string>();
  if (text.empty() || has_control_character(text)) return invalid(kStoreFolder, expected);
  const fs::path folder(text);
  if (!folder.is_absolute()) return invalid(kStoreFolder, expected);
  for (const auto& part : folder) {
    if (part == "." || part == "..") return invalid(kStoreFolder, expected);
  }
  std::error_code ec;
  const fs::path data = fs::weakly_canonical(data_folder, ec);
  // Symbolic links in the existing part are resolved, so a link inside the data folder that leads
  // elsewhere is judged by its target.
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) return invalid(kStoreFolder, expected);
  // The folder, or the nearest parent that exists, must be a folder; outside
  // the data folder also one this process may write into.
  fs::path probe = resolved;
  while (!fs::exists(probe, ec) && probe.has_relative_path()) probe = probe.parent_path();
  // For /mnt/a/b/c where just /mnt/a exists, probe is /mnt/a; if that is a regular file, no folder
  // can be created below it.
  if (!fs::is_directory(probe, ec)) return invalid(kStoreFolder, expected);
  // Creating an entry in a folder takes both write and search permission on it.
  if (!inside(resolved, data) && ::access(probe.c_str(), W_OK | X_OK) != 0) return invalid(kStoreFolder, expected);
  return std::nullopt;
}

std::optional<std::string> config_problem(const Json& candidate, const Json& defaults, const fs::path& data_folder) {
  if (!candidate.is_object()) return invalid("configuration", "an object");
  auto app = candidate.find("app");
  if (app == candidate.end() || !app->is_object()) return invalid("app", "an object");
  auto ui = candidate.find("ui");
  if (ui != candidate.end() && !ui->is_object()) return invalid("ui", "an object");
  auto model = defaults.find("app");
  // Without an "app" default there is no model to compare with, so the section is accepted as it
  // is.
  if (model == defaults.end()) return std::nullopt;
  return value_problem(*app, *model, "app", data_folder);
}

}  // namespace quillon
