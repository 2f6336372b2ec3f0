#include "requestActions/getFileListFromQuillon.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "autoFileDownload/StoreDatabase.h"
#include "requestActions/FileActionSupport.h"

namespace quillon {

namespace {

std::vector<File> rows_of(StoreConnection& connection, const std::string& serial,
                          const std::vector<FileStatus>& statuses) {
  std::string sql = std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE device_serial = ? AND status ";
  if (statuses.size() == 1) {
    sql += "= ?";
  } else {
    sql += "IN (";
    for (std::size_t i = 0; i < statuses.size(); ++i) sql += i == 0 ? "?" : ", ?";
    sql += ")";
  }
  Statement query(connection, sql.c_str());
  query.bind(1, serial);
  for (std::size_t i = 0; i < statuses.size(); ++i) query.bind(static_cast<int>(i + 2), status_text(statuses[i]));
  std::vector<File> out;
  while (query.step()) out.push_back(File::from_row(query));
  return out;
}

bool ends_with_any(const std::string& text, const std::vector<std::string>& endings) {
  for (const auto& end : endings) {
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) return true;
  }
  return false;
}

// A failed or skipped transfer: its path in the store names it for deletion
// (what arrived of it stays there for the next try).
Json failed_entry(const File& f) {
  Json e = Json::object();
  e["path"] = f.onDevicePath;
  e["size"] = f.onDeviceSize;
  e["dateCreated"] = f.date_created;
  e["davPath"] = f.davPath;
  e["status"] = f.status;
  return e;
}

Json stored_entry(const File& f) {
  Json e = Json::object();
  e["path"] = f.onDevicePath;
  e["size"] = f.onDeviceSize;
  e["dateCreated"] = f.date_created;
  e["dateDownloaded"] = f.dateDownloaded ? Json(f.dateDownloadedSeconds()) : Json(nullptr);
  e["davPath"] = f.davPath;
  e["status"] = f.status;
  return e;
}

Json progress_entry(const File& f) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(f.davPath, ec);
  Json e = Json::object();
  e["path"] = f.onDevicePath;
  e["size"] = f.onDeviceSize;
  e["downloadedSize"] = ec ? 0 : static_cast<std::int64_t>(size);
  e["dateCreated"] = f.date_created;
  e["davPath"] = f.davPath;
  e["status"] = f.status;
  return e;
}

}  // namespace

GetDbFiles::GetDbFiles(std::string path, StopReasons reasons)
    : Action("requestActions.GetDbFiles.GetDbFiles"), db_path(std::move(path)), reasons_(std::move(reasons)) {
  name = "getFileListFromQuillon";
  deprecatedNames = {"getFileListFromServer"};
  tokenRequire(EtokenRequireLevel::requireOnWifi);
}

void GetDbFiles::addReason(Json& entry, const File& row) const {
  const bool stopped = row.is(FileStatus::Failed) || row.is(FileStatus::Skipped) || row.is(FileStatus::Disconnected);
  if (!stopped || !reasons_) return;
  if (auto reason = reasons_(row)) entry["reason"] = std::move(*reason);
}

void GetDbFiles::execute(Request& request, const ActionArgs&) {
  const Json params = request_params(request);
  const Json typesValue = param(params, "types");
  const std::vector<std::string> types =
      typesValue.is_null() ? std::vector<std::string>{}
                           : text_list(typesValue, "The \"types\" parameter must be a list of texts");
  StoreConnection connection(db_path);
  std::set<std::pair<std::string, std::string>> pairs;
  {
    // Every instrument with a row: each listed row can be deleted by its path.
    Statement query(connection, "SELECT DISTINCT device_serial, deviceType FROM file");
    while (query.step()) pairs.emplace(query.text(0), query.text(1));
  }
  Json entries = Json::array();
  for (const auto& [serial, type] : pairs) {
    Json files = Json::array();
    for (const auto& f : rows_of(connection, serial, {FileStatus::Downloaded, FileStatus::Deleted})) {
      if (types.empty() || ends_with_any(f.onDevicePath, types)) files.push_back(stored_entry(f));
    }
    const auto progress =
        rows_of(connection, serial, {FileStatus::Downloading, FileStatus::Current, FileStatus::Disconnected});
    for (const auto& f : rows_of(connection, serial, {FileStatus::Failed, FileStatus::Skipped})) {
      files.push_back(failed_entry(f));
      addReason(files.back(), f);
    }
    for (const auto& f : progress) {
      files.push_back(progress_entry(f));
      addReason(files.back(), f);
    }
    Json syncDate = nullptr;
    {
      Statement query(connection, "SELECT lastSyncDate FROM syncdate WHERE device_serial = ?");
      query.bind(1, serial);
      if (query.step()) {
        auto text = query.optional_text(0);
        if (text && !text->empty()) syncDate = *text;
      }
    }
    Json item = Json::object();
    item["serial"] = serial;
    item["type"] = type;
    item["files"] = std::move(files);
    item["davSyncDate"] = std::move(syncDate);
    entries.push_back(std::move(item));
  }
  request.response_["Response"] = std::move(entries);
}

}  // namespace quillon
