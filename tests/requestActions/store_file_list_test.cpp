// The store's file list and the lookup of stored copies, on a real
// database.db with rows in every status.
#include <gtest/gtest.h>

#include <set>

#include "UserInterface/Request.h"
#include "autoFileDownload/DavConfigController.h"
#include "autoFileDownload/FileStore.h"
#include "autoFileDownload/StoreDatabase.h"
#include "autoFileDownload/autoDownloader.h"
#include "core/Logger.h"
#include "requestActions/deleteFilesFromQuillon.h"
#include "requestActions/getFileListFromQuillon.h"
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

struct Row {
  std::string serial, path, status, davPath;
  std::optional<std::string> dateDownloaded;
};

class StoreFileList : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggerSettings settings;
    settings.logs_folder = dir_ / "logs";
    LoggerClass log(settings);
    init_database(db_, log);
  }
  void add(const Row& r) {
    StoreConnection c(db_);
    Statement insert(c,
                     "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, davPath, onDeviceSize, "
                     "status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0)");
    insert.bind(1, r.path).bind(2, "2024-03-01 10:00:00").bind(3, r.serial).bind(4, "RZ 870").bind(5, r.davPath);
    insert.bind(6, std::int64_t{100}).bind(7, r.status).bind_optional(8, r.dateDownloaded);
    insert.run();
  }
  Json list(const Json& params) {
    Request request(Json{{"Request", "getFileListFromQuillon"}, {"Params", params}});
    GetDbFiles action(db_);
    action.execute(request, {});
    return request.response_["Response"];
  }

  test::TempDir dir_;
  std::string db_ = (dir_ / "database.db").string();
};

TEST_F(StoreFileList, GroupsStoredFailedAndInProgressRowsPerInstrument) {
  const std::string partial = (dir_ / "D.RZL").string();
  test::write_file(partial, "0123456789");
  add({"S1", "/A.RZL", "downloaded", "dav/A", "2024-03-05 14:07:09.000000"});
  add({"S1", "/B.WAV", "deleted", "dav/B", std::nullopt});
  add({"S1", "/D.RZL", "downloading", partial, std::nullopt});
  add({"S1", "/C.RZL", "failed", "dav/C", std::nullopt});
  add({"S1", "/E.RZL", "current", "dav/E", std::nullopt});
  add({"S1", "/F.RZL", "skipped", "dav/F", std::nullopt});
  add({"S2", "/G.RZL", "failed", "dav/G", std::nullopt});  // listed, so it can be deleted
  {
    StoreConnection c(db_);
    Statement sync(c, "INSERT INTO syncdate (device_serial, lastSyncDate) VALUES (?, ?)");
    sync.bind(1, "S1").bind(2, "2024-03-05 14:00:00");
    sync.run();
  }
  const Json all = list(Json::object());
  ASSERT_EQ(all.size(), 2u) << all.dump();
  const Json& s1 = all[0];
  EXPECT_EQ(all[1]["files"], Json::parse(R"([{"path": "/G.RZL", "size": 100, "dateCreated": "2024-03-01 10:00:00",
    "davPath": "dav/G", "status": "failed"}])"));
  EXPECT_EQ(s1["serial"], "S1");
  EXPECT_EQ(s1["type"], "RZ 870");
  EXPECT_EQ(s1["davSyncDate"], "2024-03-05 14:00:00");
  const Json expected = Json::parse(R"([
    {"path": "/A.RZL", "size": 100, "dateCreated": "2024-03-01 10:00:00", "dateDownloaded": "2024-03-05 14:07:09", "davPath": "dav/A", "status": "downloaded"},
    {"path": "/B.WAV", "size": 100, "dateCreated": "2024-03-01 10:00:00", "dateDownloaded": null, "davPath": "dav/B", "status": "deleted"},
    {"path": "/C.RZL", "size": 100, "dateCreated": "2024-03-01 10:00:00", "davPath": "dav/C", "status": "failed"},
    {"path": "/F.RZL", "size": 100, "dateCreated": "2024-03-01 10:00:00", "davPath": "dav/F", "status": "skipped"},
    {"path": "/D.RZL", "size": 100, "downloadedSize": 10, "dateCreated": "2024-03-01 10:00:00", "davPath": "PARTIAL", "status": "downloading"},
    {"path": "/E.RZL", "size": 100, "downloadedSize": 0, "dateCreated": "2024-03-01 10:00:00", "davPath": "dav/E", "status": "current"}
  ])");
  Json want = expected;
  want[4]["davPath"] = partial;
  EXPECT_EQ(s1["files"], want) << s1["files"].dump();
  // Member order is part of the form.
  EXPECT_EQ(to_reply_text(s1["files"][4]), to_reply_text(want[4]));

  struct Case {
    Json types;
    std::vector<std::string> stored;
  };
  for (const Case& c : {Case{"RZL", {"/A.RZL"}}, Case{Json::array({".WAV"}), {"/B.WAV"}},
                        Case{Json::array({"rzl"}), {}}, Case{nullptr, {"/A.RZL", "/B.WAV"}}}) {
    SCOPED_TRACE(c.types.dump());
    const Json files = list(Json{{"types", c.types}})[0]["files"];
    std::vector<std::string> stored;
    for (const auto& f : files) {
      if (f.contains("dateDownloaded")) stored.push_back(f["path"]);
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(files.size(), c.stored.size() + 4u);  // failed, skipped and in-progress rows always
  }
}

TEST_F(StoreFileList, AnEmptyStoreListsNothing) { EXPECT_EQ(list(Json::object()), Json::array()); }

TEST_F(StoreFileList, StoredCopiesAreFoundAmongFiftyThousandNamesAndOnlyForTheirSerial) {
  add({"S1", "/A.RZL", "downloaded", "dav/A", "2024-03-05 14:07:09.000000"});
  add({"S1", "/B.RZL", "disconnected", "dav/B", std::nullopt});
  add({"S1", "/C.RZL", "downloading", "dav/C", std::nullopt});
  add({"S2", "/A.RZL", "downloaded", "dav/S2A", "2024-03-05 14:07:09.000000"});
  std::vector<std::string> names;
  for (int i = 0; i < 50000; ++i) names.push_back("dav/none" + std::to_string(i));
  names.insert(names.begin() + 777, "dav/A");
  names.push_back("dav/B");
  names.push_back("dav/C");
  names.push_back("dav/S2A");
  names.push_back(std::string("dav/A\0x", 7));
  std::set<std::string> found;
  for (const auto& row : stored_copies(db_, "S1", names)) found.insert(row.davPath);
  // Every copy of the serial, the one in transfer too: each can be deleted.
  EXPECT_EQ(found, (std::set<std::string>{"dav/A", "dav/B", "dav/C"}));
}

// Every row the list shows, whatever its state, is named by a path it lists
// (its store path) and deleted by it, or by its device path.
TEST_F(StoreFileList, EveryListedCopyIsDeletedByItsListedPathOrItsDevicePath) {
  DavConfigSettings gateSettings;
  gateSettings.configGet = [](const std::string&, const Json& fallback) { return fallback; };
  DavConfigController gate(gateSettings);
  AutoDownloaderSettings settings;
  settings.path = (dir_ / "dav").string();
  settings.db_path = db_;
  settings.davController = &gate;
  settings.configGet = gateSettings.configGet;
  LoggerSettings logSettings;
  logSettings.logs_folder = dir_ / "logs";
  LoggerClass log(logSettings);
  settings.log = &log;
  const std::vector<std::string> states = {"downloading", "downloaded", "failed", "skipped", "disconnected", "current"};
  for (const bool byDevicePath : {false, true}) {
    for (const auto& state : states) {
      const std::string name = "/" + state + (byDevicePath ? "_D" : "_S") + ".RZL";
      const std::string copy = (dir_ / ("copy" + name.substr(1))).string();
      test::write_file(copy, "part of a copy");
      add({"S1", name, state, copy, state == "downloaded" ? std::optional<std::string>("2024-03-05 14:07:09.000000")
                                                           : std::nullopt});
    }
  }
  auto dav = std::make_shared<autoDownloader>(settings);
  deleteFileDavAction remove(dav);
  const Json listed = list(Json::object());
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  ASSERT_EQ(listed[0]["files"].size(), 2 * states.size()) << listed.dump();
  for (const auto& entry : listed[0]["files"]) {
    const std::string path = entry["path"];
    SCOPED_TRACE(entry.dump());
    ASSERT_TRUE(entry.contains("davPath"));
    const std::string copy = entry["davPath"];
    const bool byDevicePath = path.find("_D.") != std::string::npos;
    Request request(Json{{"Request", "deleteFilesFromQuillon"},
                         {"Params", {{"device", "S1"}, {"value", byDevicePath ? path : copy}}}});
    remove.execute(request, {});
    EXPECT_TRUE(request.errors.empty()) << Json(request.errors).dump();
    EXPECT_FALSE(std::filesystem::exists(copy));
  }
  // Nothing is left to list but removals.
  const Json after = list(Json::object());
  for (const auto& instrument : after)
    for (const auto& entry : instrument["files"]) EXPECT_EQ(entry["status"], "deleted") << entry.dump();
  dav->stop();
  gate.stop();
}

// The reason a copy stopped with is listed beside its state while it stays
// so, through the store that was told it; a copy resumed, completed or
// deleted loses it, and a restart forgets it (the database holds none).
TEST_F(StoreFileList, AStoppedCopyIsListedWithItsReasonWhileItStaysStopped) {
  enum class Step { start, fail, failSilently, skip, drop, comeBack, complete, remove, restart };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* status;
    std::optional<std::string> reason;
  };
  const std::string timedOut = "link timed out after 15 s";
  const std::string full = "No disk space left.";
  const std::string gone = "instrument disconnected";
  const std::vector<Case> cases = {
      {"failed", {Step::start, Step::fail}, "failed", timedOut},
      {"failedNoReason", {Step::start, Step::failSilently}, "failed", std::nullopt},
      {"skipped", {Step::start, Step::skip}, "skipped", full},
      {"disconnected", {Step::start, Step::drop}, "disconnected", gone},
      {"downloading", {Step::start}, "downloading", std::nullopt},
      {"downloaded", {Step::start, Step::complete}, "downloaded", std::nullopt},
      {"failedThenResumed", {Step::start, Step::fail, Step::start}, "downloading", std::nullopt},
      {"disconnectedThenBack", {Step::start, Step::drop, Step::comeBack}, "downloading", std::nullopt},
      {"failedThenStored", {Step::start, Step::fail, Step::start, Step::complete}, "downloaded", std::nullopt},
      {"skippedThenFailedAgain", {Step::start, Step::skip, Step::start, Step::fail}, "failed", timedOut},
      {"failedThenDeleted", {Step::start, Step::fail, Step::remove}, "deleted", std::nullopt},
      {"disconnectedThenDeleted", {Step::start, Step::drop, Step::remove}, "deleted", std::nullopt},
      {"failedBeforeARestart", {Step::start, Step::fail, Step::restart}, "failed", std::nullopt},
  };
  test::CaptureLog log;
  auto open = [&] {
    FileStoreSettings settings;
    settings.storeRoot = dir_ / "dav";
    settings.db_path = db_;
    settings.configGet = [](const std::string&, const Json& fallback) { return fallback; };
    settings.log = &log;
    return std::make_unique<FileStore>(settings);
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = c.name;  // one instrument each: a drop cuts only its copy
    InstrumentFile file;
    file.onDevicePath = "/" + std::string(c.name) + ".RZL";
    file.name = file.onDevicePath.substr(1);
    file.dateCreated = "2024-03-01 10:00:00";
    file.size = 4;
    std::optional<File> stopped;  // the row as it was when it last stopped with a reason
    auto rowNow = [&] {
      StoreConnection connection(db_);
      Statement query(connection, (std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE device_serial = ?").c_str());
      query.bind(1, serial);
      EXPECT_TRUE(query.step());
      return File::from_row(query);
    };
    for (const Step step : c.steps) {
      switch (step) {
        case Step::start:
          store->prepareRow(serial, "RZ 870", file, false);
          store->onPartialFileDownloaded("ab", file, serial);
          break;
        case Step::fail: store->markFailed(serial, file, timedOut); break;
        case Step::failSilently: store->markFailed(serial, file); break;
        case Step::skip: store->markSkipped(serial, file, full); break;
        case Step::drop: store->deviceDisconnected(serial, gone); break;
        case Step::comeBack: store->registerDevice(serial); break;
        case Step::complete:
          store->onPartialFileDownloaded("cd", file, serial);
          store->onFileDownloaded(file, serial);
          break;
        case Step::remove: EXPECT_EQ(store->deleteAsked(rowNow(), serial), FileStore::Removal::removed); break;
        case Step::restart:
          store.reset();
          store = open();
          break;
      }
      if (step == Step::fail || step == Step::skip || step == Step::drop) stopped = rowNow();
    }
    GetDbFiles action(db_, [&](const File& row) { return store->stopReason(row); });
    Request request(Json{{"Request", "getFileListFromQuillon"}, {"Params", Json::object()}});
    action.execute(request, {});
    Json listed;
    for (const auto& instrument : request.response_["Response"]) {
      if (instrument["serial"] == serial) listed = instrument["files"];
    }
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const Json& entry = listed[0];
    EXPECT_EQ(entry["status"], c.status);
    EXPECT_EQ(entry["davPath"], rowNow().davPath);
    if (c.reason) {
      EXPECT_EQ(entry.value("reason", Json()), *c.reason) << entry.dump();
      // The reason comes last, after the members the entry has without it.
      EXPECT_EQ(entry.begin().key(), "path");
      EXPECT_EQ((--entry.end()).key(), "reason");
    } else {
      EXPECT_FALSE(entry.contains("reason")) << entry.dump();
    }
    // A reason not listed is not kept either: the store forgets it once the
    // row moves on or goes.
    if (stopped && !c.reason) {
      EXPECT_EQ(store->stopReason(*stopped), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace quillon
