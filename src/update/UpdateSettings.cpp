#include "UpdateSettings.h"

#include <chrono>
#include <stdexcept>

#include "BuildParams.h"
#include "Constants.h"

namespace quillon {

UpdateSettings process_update_settings() {
  const Constants& c = constants();
  UpdateSettings s;
  s.server_url = c.updateServerURL;
  s.missing_host_message = c.install.missing_message(InstallSettings::kUpdateServerHost);
  s.running_version = c.quillonVersion;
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
