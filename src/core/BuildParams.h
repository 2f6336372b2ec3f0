#pragma once
// The values fixed when a build is made, read once from the build's values
// file (assets/buildparams.json); a build may lack it and then every value
// takes its default.
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

class BuildParams {
 public:
  // Reads `values_file`; its two possible notices go to `out` (the logger
  // does not exist yet when this runs).
  BuildParams(const std::filesystem::path& values_file, std::ostream& out, std::string running_system);

  // The unit's value, or `default_value` when it is missing or not one of
  // `accepted_values` (an empty list accepts anything).
  Json load_param(const std::string& param_name, const Json& default_value,
                  const std::vector<Json>& accepted_values = {}) const;

  std::string system;                       // "linux", "windows", "darwin"
  std::optional<std::string> architecture;  // "x64", "arm64" or none
  bool alwaysToken = true;

 private:
  std::optional<Json> values_;
};

// The running operating system's name in lower case.
std::string running_system_name();

// The process's build parameters, from the asset folder.
const BuildParams& build_params();

}  // namespace quillon
