#include "requestActions/getFileList.h"

#include <stdexcept>

#include "requestActions/BadParameter.h"

namespace quillon {

namespace {

// "types" as a list of texts; one text counts as a list holding it.
std::vector<std::string> types_of(const Json& types) {
  if (types.is_null()) return {};
  return text_list(types, "The \"types\" parameter must be a list of texts");
}

// A date bound as the filter reads it, checked on its own so the client
// learns which one is wrong.
std::string date_of(const Json& params, const char* key, const char* fallback) {
  if (!params.contains(key)) return fallback;
  const Json& value = params[key];
  const char* const expected = "a date text \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\"";
  if (!value.is_string()) throw BadParameter(key, expected);
  try {
    FileFilter({}, value.get_ref<const std::string&>(), fallback);
  } catch (const std::invalid_argument&) {
    throw BadParameter(key, expected);
  }
  return value.get<std::string>();
}

}  // namespace

GetDeviceFiles::GetDeviceFiles(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.GetDeviceFiles.GetDeviceFiles", std::move(dsc), std::move(services)) {
  name = "getFileList";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void GetDeviceFiles::execute(Request& request, const ActionArgs&) {
  const Json params = request_params(request);
  const Json devices = param(params, "devices");
  const Json mode = params.contains("mode") ? params["mode"] : Json("flat");
  const Json types = params.contains("types") ? params["types"] : Json::array();
  const FileFilter filter(types_of(types), date_of(params, "startDate", "1000-1-1 0:0:0"),
                          date_of(params, "endDate", "3000-1-1 0:0:0"));
  Json entries = Json::array();
  for (const auto& entry : services_.select(devices)) {
    try {
      mark(entry.serial);
      if (!entry.device) throw std::runtime_error("not an instrument with a disk");
      auto& connection = *entry.device->connection();
      FolderParser parser(working_folder(connection), connection);
      Json files;
      if (mode.is_string() && mode == "flat") {
        files = parser.FolderFlatAsJson(filter);
      } else if (mode.is_string() && mode == "tree") {
        files = parser.FolderTreeAsJson(filter);
      } else {
        request.errors.push_back("mode invalid");
        continue;
      }
      Json item = Json::object();
      item["serial"] = entry.serial;
      item["type"] = entry.device->info().name;
      item["files"] = std::move(files);
      entries.push_back(std::move(item));
    } catch (const std::exception& e) {
      request.errors.push_back(entry.serial + " failed to get file list: " + e.what());
      log().warning(entry.serial + " failed to get file list with error " + e.what());
    }
  }
  request.response_["Response"] = std::move(entries);
}

}  // namespace quillon
