#include "requestActions/syncToQuillon.h"

#include <set>

namespace quillon {

namespace {

const char* const kValueMessage = "The \"value\" parameter must be a non-empty list of file paths";

bool already_stored(StoreConnection& connection, const std::string& serial, const std::string& path) {
  Statement query(connection, (std::string("SELECT ") + FILE_COLUMNS +
                               " FROM file WHERE device_serial = ? AND status = ? AND onDevicePath = ?")
                                  .c_str());
  query.bind(1, serial).bind(2, status_text(FileStatus::Downloaded)).bind(3, path);
  return query.step();
}

bool in_transfer(StoreConnection& connection, const std::string& serial, const std::string& path) {
  Statement query(connection,
                  (std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE device_serial = ? AND onDevicePath = ?")
                      .c_str());
  query.bind(1, serial).bind(2, path);
  if (!query.step()) return false;
  const File row = File::from_row(query);
  return row.is(FileStatus::Downloading) || row.is(FileStatus::Current);
}

}  // namespace

downloadFileDavAction::downloadFileDavAction(std::shared_ptr<autoDownloader> davIn, DeviceActionServices services)
    : FileAction("requestActions.downloadToQuillon.downloadFileDavAction", nullptr, std::move(davIn),
                 std::move(services)) {
  name = "syncToQuillon";
  deprecatedNames = {"downloadToServer"};
  tokenRequire(EtokenRequireLevel::requireOnWifi);
}

void downloadFileDavAction::execute(Request& request, const ActionArgs&) {
  guarded("download file error", [&] {
    log().warning("handling download to quillon");
    const Json params = request_params(request);
    const Json device = param(params, "device");
    const Json value = params.contains("value") ? params["value"] : Json::array();
    const bool force = given(param(params, "force"));
    if (!given(device)) {
      request.errors.push_back("The \"device\" parameter is missing");
      return;
    }
    if (!(value.is_string() || (value.is_array() && !value.empty()))) {
      request.errors.push_back(kValueMessage);
      return;
    }
    const std::vector<std::string> paths = text_list(value, kValueMessage);
    const std::set<std::string> wanted(paths.begin(), paths.end());
    const std::string serial = serial_text(device);
    StoreConnection connection(dav->db_path());
    if (!force) {
      for (const auto& path : paths) {
        if (already_stored(connection, serial, path)) request.warnings.push_back("file already downloaded: " + path);
      }
    }
    auto instrument = find_instrument(device);
    if (!instrument) {
      request.errors.push_back("Device not found");
      return;
    }
    FolderParser parser(working_folder(*instrument->connection()), *instrument->connection());
    const auto files = parser.FolderFlat();
    // Only names the instrument holds are queued; a request naming any
    // other queues nothing.
    std::set<std::string> found;
    for (const auto& file : files) {
      if (wanted.count(file->onDevicePath())) found.insert(file->onDevicePath());
    }
    bool allKnown = true;
    for (const auto& path : wanted) {
      if (found.count(path)) continue;
      request.errors.push_back("File not found on device: " + printed_value(Json(path)));
      allKnown = false;
    }
    if (!allKnown) return;
    std::vector<DeviceFilePtr> queue;
    for (const auto& file : files) {
      const std::string path = file->onDevicePath();
      if (!found.erase(path)) continue;  // each file once
      if (in_transfer(connection, instrument->serial(), path)) {
        request.warnings.push_back("File is beeing downloaded: " + path);
        continue;
      }
      queue.push_back(file);
    }
    if (queue.empty()) return;
    auto store = dav;
    LoggerClass* logger = &log();
    const std::string instrumentSerial = instrument->serial();
    // One thread per request takes its files in turn: MEDIUM transfers of
    // one instrument run one at a time anyway.
    if (!queues_.start([store, instrumentSerial, queue = std::move(queue), logger] {
          for (const auto& file : queue) {
            try {
              store->downloadRequestedFile(instrumentSerial, *file);
            } catch (const std::exception& e) {
              logger->error("download file error", e.what());
            }
          }
        }))
      throw requestException("Too many store requests at once");
  });
}

}  // namespace quillon
