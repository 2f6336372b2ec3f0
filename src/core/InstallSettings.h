#pragma once
// Settings of one installation that have no built-in value (hosts of the
// cloud relay and the update server, the initial password, time servers,
// the cloud relay's shared text), read from one JSON file in the asset
// folder. A missing or empty setting leaves its feature off.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

class InstallSettings {
 public:
  // Keys of the file.
  static constexpr const char* kNeridaHost = "neridaHost";
  static constexpr const char* kUpdateServerHost = "updateServerHost";
  static constexpr const char* kDefaultPassword = "defaultPassword";
  static constexpr const char* kTimeServers = "timeServers";
  static constexpr const char* kNeridaSharedText = "neridaSharedText";
  // The public address service of the main page (an HTTPS URL).
  static constexpr const char* kPublicAddressUrl = "publicAddressUrl";
  // The port the web front tries first instead of 80/443 (test runs).
  static constexpr const char* kWebFrontPort = "webFrontPort";
  // The caller address the web front assumes for every browser (test runs).
  static constexpr const char* kWebFrontCallerAddress = "webFrontCallerAddress";
  // Names the unit is reached by besides its addresses and host name (a
  // DNS name, a port-forwarded public name): the web front serves no other.
  static constexpr const char* kWebFrontHostNames = "webFrontHostNames";
  // The relay's development host (types 410 and 415; the relay host when
  // unset) and its port (8006 when unset).
  static constexpr const char* kNeridaDevHost = "neridaDevHost";
  static constexpr const char* kNeridaPort = "neridaPort";

  InstallSettings() = default;
  // A missing or unreadable file gives no settings; `problem` then says why.
  explicit InstallSettings(const std::filesystem::path& file);

  // A non-empty text, or none.
  std::optional<std::string> text(const std::string& key) const;
  // A whole number in 1..65535, or none.
  std::optional<long long> port(const std::string& key) const;
  // The non-empty texts of a list setting.
  std::vector<std::string> list(const std::string& key) const;

  // The message a feature reports when its setting is missing.
  std::string missing_message(const std::string& key) const;
  const std::string& problem() const { return problem_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Json values_ = Json::object();
  std::string problem_;
};

}  // namespace quillon
