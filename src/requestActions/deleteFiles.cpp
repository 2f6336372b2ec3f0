#include "requestActions/deleteFiles.h"

namespace quillon {

namespace {
const char* const kPathMessage = "The \"path\" parameter is missing";
}

deleteFileAction::deleteFileAction(std::shared_ptr<PartSizeChooser> dsc, std::shared_ptr<autoDownloader> davIn,
                                   DeviceActionServices services)
    : FileAction("requestActions.deleteFile.deleteFileAction", std::move(dsc), std::move(davIn), std::move(services)) {
  name = "deleteFiles";
  deprecatedNames = {"deleteFile"};
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteFileAction::execute(Request& request, const ActionArgs&) {
  guarded("delete file error", [&] {
    log().warning("handling delete file");
    const Json params = request_params(request);
    const Json device = param(params, "device");
    Json pathValue = param(params, "path");
    if (pathValue.is_null()) pathValue = param(params, "paths");
    if (!given(device)) {
      request.errors.push_back("The \"device\" parameter is missing");
      return;
    }
    if (!given(pathValue)) {
      request.errors.push_back(kPathMessage);
      return;
    }
    const std::vector<std::string> paths = text_list(pathValue, kPathMessage);
    auto instrument = find_instrument(device);
    if (!instrument) {
      request.errors.push_back("Device not found");
      return;
    }
    try {
      mark(instrument->serial());
      // Every name is checked against the fresh tree first: a request naming
      // any file the instrument does not hold deletes nothing.
      read_tree(*instrument->connection());
      bool allKnown = true;
      for (const auto& path : paths) {
        if (!on_instrument(instrument->serial(), path)) {
          request.errors.push_back("File not found on device: " + printed_value(Json(path)));
          allKnown = false;
        }
      }
      if (!allKnown) return;
      for (const auto& path : paths) {
        auto deleted = instrument->connection()->deleteFile(path);
        if (!deleted || !*deleted) {
          request.errors.push_back("error deleting file " + path + ", is measurement stopped?");
          return;
        }
        if (!dav) continue;
        try {
          dav->fileDeletedFromDevice(instrument->serial(), path);
        } catch (const std::exception& e) {
          log().error(e.what());
        }
      }
      request.add_to_Response(Json{{"Response", {{"message", "Files deleted successfully"}}}});
    } catch (const std::exception& e) {
      log().error("Error delete files", e.what());
      throw;
    }
  });
}

}  // namespace quillon
