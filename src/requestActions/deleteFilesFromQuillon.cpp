#include "requestActions/deleteFilesFromQuillon.h"

#include <map>
#include <set>

namespace quillon {

namespace {
const char* const kValueMessage = "The \"value\" parameter is missing";
// Each path is bound twice (store path, device path): within SQLite's
// smallest parameter limit of 999.
constexpr std::size_t kPathsPerQuery = 400;
}  // namespace

std::vector<File> stored_copies(const std::string& db_path, const std::string& serial,
                                const std::vector<std::string>& paths) {
  // Repeats are asked once.
  const std::set<std::string> unique(paths.begin(), paths.end());
  const std::vector<std::string> wanted(unique.begin(), unique.end());
  StoreConnection connection(db_path);
  std::vector<File> rows;
  for (std::size_t first = 0; first < wanted.size(); first += kPathsPerQuery) {
    const std::size_t count = std::min(kPathsPerQuery, wanted.size() - first);
    // Every listed copy, complete, partial, failed, skipped or in transfer.
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ",?";
    const std::string sql = std::string("SELECT ") + FILE_COLUMNS +
                            " FROM file WHERE device_serial = ? AND status <> ? AND (davPath IN (" + marks +
                            ") OR onDevicePath IN (" + marks + "))";
    Statement query(connection, sql.c_str());
    query.bind(1, serial);
    query.bind(2, status_text(FileStatus::Deleted));
    for (std::size_t i = 0; i < count; ++i) {
      query.bind(static_cast<int>(3 + i), wanted[first + i]);
      query.bind(static_cast<int>(3 + count + i), wanted[first + i]);
    }
    while (query.step()) rows.push_back(File::from_row(query));
  }
  return rows;
}

deleteFileDavAction::deleteFileDavAction(std::shared_ptr<autoDownloader> davIn, DeviceActionServices services)
    : FileAction("requestActions.deleteFromQuillon.deleteFileDavAction", nullptr, std::move(davIn),
                 std::move(services)) {
  name = "deleteFilesFromQuillon";
  deprecatedNames = {"deleteFromServer"};
  tokenRequire(EtokenRequireLevel::requireOnWifi);
}

void deleteFileDavAction::execute(Request& request, const ActionArgs&) {
  guarded("delete file error", [&] {
    log().warning("handling delete from quillon");
    const Json params = request_params(request);
    const Json device = param(params, "device");
    const Json value = param(params, "value");
    if (device.is_null() || (device.is_string() && device.get_ref<const std::string&>().empty())) {
      request.errors.push_back("The \"device\" parameter is missing");
      return;
    }
    if (value.is_null() || (value.is_array() && value.empty())) {
      request.errors.push_back(kValueMessage);
      return;
    }
    const std::vector<std::string> paths = text_list(value, kValueMessage);
    const std::string serial = serial_text(device);
    // A store path names one copy; a device path every copy of that file.
    std::multimap<std::string, File> by_path;
    for (const auto& row : stored_copies(dav->db_path(), serial, paths)) {
      by_path.emplace(row.davPath, row);
      if (row.onDevicePath != row.davPath) by_path.emplace(row.onDevicePath, row);
    }
    std::set<std::int64_t> done;
    std::vector<std::string> missing;
    std::vector<std::string> kept;
    std::vector<std::string> stopped;
    std::set<std::string> removed;
    for (const auto& path : paths) {
      if (removed.count(path)) continue;  // a repeated path is removed once
      const auto [from, to] = by_path.equal_range(path);
      if (from == to) {
        missing.push_back(printed_value(Json(path)));
        continue;
      }
      for (auto it = from; it != to; ++it) {
        // A copy named twice (by both its paths) is removed once.
        if (it->second.id && !done.insert(*it->second.id).second) continue;
        const FileStore::Removal removal = dav->deleteAsked(it->second, serial);
        const std::string named = printed_value(Json(it->second.davPath));
        if (removal == FileStore::Removal::keptInTransfer) kept.push_back(named);
        if (removal == FileStore::Removal::removedInTransfer) stopped.push_back(named);
      }
      removed.insert(path);
    }
    if (!stopped.empty()) request.warnings.push_back("Transfers stopped, copies removed: " + join_texts(stopped));
    if (!kept.empty()) request.warnings.push_back("Files in transfer, not removed: " + join_texts(kept));
    if (missing.empty()) return;
    if (paths.size() == 1) {
      request.errors.push_back("File not found");
    } else {
      request.warnings.push_back("Files not found: " + join_texts(missing));
    }
  });
}

}  // namespace quillon
