#include "update/UpdateSettings.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/BuildParams.h"
#include "core/Constants.h"
#include "core/HostHelpers.h"

namespace quillon {

namespace {

// The release the program is: the asset "version" as read. The commit that
// the version text appends names the build; a commit id is no version part
// ("1.0.0.d9b2086" would not parse), so it is left out of the comparison.
std::string release_version(const std::string& fallback) {
  std::ifstream in(getAssetsPath() / "version", std::ios::binary);
  if (!in) return fallback;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

UpdateSettings process_update_settings() {
  const Constants& c = constants();
  UpdateSettings s;
  s.server_url = c.updateServerURL;
  s.missing_host_message = c.install.missing_message(InstallSettings::kUpdateServerHost);
  s.running_version = release_version(c.quillonVersion);
  s.system = build_params().system;
  s.architecture = build_params().architecture;
  s.unit_serial = c.QG500Serial;
  s.update_path = c.update_path;
  s.update_log = c.basePath / "logs" / "updatelog.txt";
  return s;
}

const std::string& endpoint_of(const UpdateSettings& settings) {
  if (!settings.server_url) throw std::runtime_error(settings.missing_host_message);
  return *settings.server_url;
}

}  // namespace quillon
