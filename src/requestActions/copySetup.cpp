/*
 * Downloads the setup of one connected instrument and writes it to the chosen others. Parameters,
 * source and setup name are checked before the first write, so a refusal there leaves the targets
 * untouched. After that each target is handled by itself through write_and_load_setup, and its
 * error text joins the request's errors.
 */
#include "requestActions/copySetup.h"

#include "requestActions/BadParameter.h"
#include "requestActions/SetupTransfer.h"

namespace quillon {

copySetupAction::copySetupAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.copySetup.copySetupAction", std::move(dsc), std::move(services)) {
  name = "copySetup";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void copySetupAction::execute(Request& request, const ActionArgs&) {
  try {
    log().warning("handling copy Setup");
    const Json params = request_params(request);
    const Json source = param(params, "sourceDevice");
    const Json targets = param(params, "targetDevices");
    const bool overwrite = json_truthy(param(params, "overwrite"));
    if (!given(targets)) {
      request.errors.push_back("The \"targetDevices\" parameter is missing");
      return;
    }
    if (!given(source)) {
      request.errors.push_back("The \"device\" parameter is missing");
      return;
    }
    // Told before the source is read: a copy that cannot reach a target
    // must not read as done.
    if (!targets.is_array()) {
      request.errors.push_back(BadParameter("targetDevices", "a list of serials").what());
      return;
    }
    std::optional<setupFile> setup;
    // The loop does not stop at a match: if several instruments equal the source, the last
    // successful download is the one used.
    for (const auto& d : services_.instruments()) {
      if (!d || !device_equals(*d, source)) continue;
      mark(d->serial());
      if (auto bytes = d->connection()->downloadSetup()) setup.emplace(std::move(*bytes));
    }
    // Covers both no download at all and a downloaded setup that itself tests as false.
    if (!setup || !*setup) {
      log().error("Getting source setup failed");
      request.errors.push_back("Getting source setup failed");
      return;
    }
    if (auto refused = refused_setup_name(*setup)) {
      log().error("copy setup error", *refused);
      request.errors.push_back(*refused);
      return;
    }
    for (const auto& d : services_.instruments()) {
      if (!d) continue;
      bool isTarget = false;
      // Instruments are walked outside and targets inside, so a serial listed twice is still
      // written once.
      for (const auto& t : targets) isTarget = isTarget || device_equals(*d, t);
      if (!isTarget) continue;
      // An incompatible target is reported and skipped before mark() and any upload, and the
      // others still get their copy.
      if (!d->checkSetupCompatibility(setup->content)) {
        request.errors.push_back("The setup file is not compatible with the device");
        continue;
      }
      mark(d->serial());
      try {
        if (auto failed = write_and_load_setup(*d, *setup, overwrite)) request.errors.push_back(*failed);
      } catch (...) {
        // A target lost in the middle of the copy is an error for that target.
        request.errors.push_back("Copying the setup to device " + d->serial() + " failed");
        // Passing the exception on ends the loop, so later targets are not tried. The handlers
        // outside only log it, which is why the client's error is added first; a failure returned
        // as text lets the loop go on.
        throw;
      }
    }
  } catch (const std::exception& e) {
    log().error("copy setup error", e.what());
  } catch (...) {
    log().error("copy setup error", "unknown failure");
  }
}

}  // namespace quillon
