#include "core/BuildParams.h"

#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <iostream>

#include "core/HostHelpers.h"

namespace quillon {

BuildParams::BuildParams(const std::filesystem::path& values_file, std::ostream& out, std::string running_system) {
  std::error_code ec;
  if (!std::filesystem::exists(values_file, ec)) {
    out << "INFO: 'buildparams' not found." << std::endl;
  } else {
    try {
      std::ifstream in(values_file);
      if (!in) throw std::runtime_error("cannot open " + values_file.string());
      Json parsed = Json::parse(in);
      if (!parsed.is_object()) throw std::runtime_error("the values are not an object");
      values_ = std::move(parsed);
    } catch (const std::exception& e) {
      out << "WARNING: Error loading 'buildparams': " << e.what() << "." << std::endl;
    }
  }
  system = std::move(running_system);
  // The processor the build was made for, unless the values file names another.
  const std::string built_for = QUILLON_BUILD_ARCHITECTURE;
  const Json built = built_for.empty() ? Json() : Json(built_for);
  Json arch = load_param("architecture", built, {Json("x64"), Json("arm64")});
  if (arch.is_string()) architecture = arch.get<std::string>();
  alwaysToken = json_truthy(load_param("alwaysToken", true, {Json(true), Json(false)}));
}

Json BuildParams::load_param(const std::string& param_name, const Json& default_value,
                             const std::vector<Json>& accepted_values) const {
  Json value = default_value;
  if (values_ && values_->contains(param_name)) value = (*values_)[param_name];
  if (!accepted_values.empty()) {
    bool accepted = false;
    for (const Json& candidate : accepted_values) accepted = accepted || json_equal(value, candidate);
    if (!accepted) value = default_value;
  }
  return value;
}

std::string running_system_name() {
  utsname info{};
  std::string name = uname(&info) == 0 ? info.sysname : "linux";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

const BuildParams& build_params() {
  static const BuildParams params(getAssetsPath() / "buildparams.json", std::cout, running_system_name());
  return params;
}

}  // namespace quillon
