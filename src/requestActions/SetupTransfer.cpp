#include "requestActions/SetupTransfer.h"

#include "Device/links/LoggingConnection.h"
#include "Device/protocol/CommandNames.h"

namespace quillon {

std::optional<std::string> refused_setup_name(const setupFile& setup) {
  if (command_name_allowed(setup.name)) return std::nullopt;
  return "The setup name '" + escaped_text(setup.name) + "' is not allowed (no ';', ',', '#' or control characters)";
}

std::optional<std::string> write_and_load_setup(Device& device, const setupFile& setup, bool overwrite) {
  const auto written = device.writeSetup(setup.content, overwrite);
  if (written == SetupWriteResult::refused) return "The setup file is not compatible with the device";
  if (written == SetupWriteResult::failed) return "Uploading the setup to device " + device.serial() + " failed";
  auto& protocol = *device.connection();
  protocol.applySetup(setup.name);
  // The protocol object logs a failed command and yields nothing; its
  // failure count says whether the load went through.
  if (protocol.error_count("applySetup") > 0) return "Loading the setup on device " + device.serial() + " failed";
  return std::nullopt;
}

}  // namespace quillon
