// The local file store against a real database.db in a temp data folder:
// rows, copies, resume offsets, completion, removal, clearing by size and age.
#include "Device/exceptions.h"
#include "autoFileDownload/StorePaths.h"
#include "autoFileDownload/StoreTestSupport.h"
#include "core/EventManager.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the file store from three sides: what its calls return, the rows read back over a
// separate connection to the same database, and the copies on disk. A transfer starts with
// prepareRow, grows through onPartialFileDownloaded and ends in onFileDownloaded, markFailed,
// markSkipped or deviceDisconnected; a part or a completion without a row throws. The clock, the
// instrument listings and the event listener belong to the fixture, so ages, tombstones and
// announcements are controlled without hardware. Tests build the store with open(), or by hand
// when they need changed settings; the age limit calculation needs no store at all.
constexpr const char* kSerial = "12345";
constexpr const char* kCreated = "2024-03-05 14:07:08";

// The store's callbacks capture this fixture and read its fields when they are called, so a test
// can change the clock or a listing after open() and the store works with the new value from then
// on.
struct FileStoreTest : StoreFixture {
  EventManager em;
  std::mutex eventsMutex;
  std::vector<File> events;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // serial -> listing of the instrument; a serial not present has none.
  std::map<std::string, std::vector<InstrumentFile>> listings;

  void SetUp() override {
    em.register_listener(EventName::DAV_DOWNLOAD_PROGRESS, [this](const EventArgs& args) {
      std::lock_guard lock(eventsMutex);
      // Keeps a copy of the File carried by the event, so the list shows the state at each
      // announcement and not the final row.
      events.push_back(*std::any_cast<File>(args.named("file")));
    });
  }
  FileStoreSettings store_settings() {
    auto s = StoreFixture::store_settings();
    s.now = [this] { return now; };
    return s;
  }
  void open() {
    store = std::make_unique<FileStore>(store_settings());
    store->setEventBus(&em);
    // Gives three answers: true when path, size and creation time all match, false when a listing
    // exists without such a file, and no value when the instrument has no listing. On removal of a
    // copy, false makes the row disappear, while the other two leave a tombstone with the status
    // deleted.
    store->setListingCheck([this](const std::string& serial, const File& row) -> std::optional<bool> {
      auto found = listings.find(serial);
      if (found == listings.end()) return std::nullopt;
      for (const auto& f : found->second) {
        if (f.onDevicePath == row.onDevicePath && f.size == row.onDeviceSize && f.dateCreated == row.date_created) return true;
      }
      return false;
    });
  }
  std::string db() { return (data / "database.db").string(); }
  // The where text is pasted into the statement as it stands, so pass a whole clause including the
  // word WHERE, or nothing for the full table. Rows come back in id order, which lets tests
  // compare them by position.
  std::vector<File> rows(const std::string& where = "") {
    StoreConnection c(db());
    Statement s(c, (std::string("SELECT ") + FILE_COLUMNS + " FROM file " + where + " ORDER BY id").c_str());
    std::vector<File> out;
    while (s.step()) out.push_back(File::from_row(s));
    return out;
  }
  void set_status(const std::string& davPath, FileStatus status) {
    StoreConnection c(db());
    Statement(c, "UPDATE file SET status = ? WHERE davPath = ?").bind(1, status_text(status)).bind(2, davPath).run();
  }
  // Moves the clock to the given time before completing, so that time becomes the download time of
  // the copy. The clock stays there afterwards until a test sets it again. The content is exactly
  // size bytes long, so the disk and the row agree.
  File complete_at(const std::string& serial, const std::string& path, std::int64_t size,
                   std::chrono::system_clock::time_point when) {
    now = when;
    return store_complete(serial, instrument_file(path, size, kCreated), std::string(static_cast<std::size_t>(size), 'x'));
  }
  // Replaces the whole storage section and switches clearing on. Tests that hand their own limit
  // to checkSizeLimit need this only for the enabled flag: they set 1 kb, which is 1024 bytes, and
  // still clear at 250, 300 or 400.
  void enable_size_limit(Json value, const std::string& unit) {
    settings.edit([&](Json& s) {
      s["storageClearing"]["storage"] = Json{{"value", value}, {"unit", unit}, {"enabled", true}};
    });
  }
};

TEST_F(FileStoreTest, CopiesLieUnderSerialAndFoldersWithTheCreationTimeInTheName) {
  open();
  struct Case {
    const char* path;
    const char* stored;
  };
  // The name is split at its dots: the first piece gets the time, the second becomes the extension
  // and a third is dropped, so /A.B.C ends in .B. A name without a dot still gets the point, with
  // nothing after it. Folders are kept, and the space and colons of the time become an underscore
  // and hyphens.
  const Case cases[] = {
      {"/REC001.DAT", "12345/REC001_2024-03-05_14-07-08.DAT"},
      {"/A/B/REC001.DAT", "12345/A/B/REC001_2024-03-05_14-07-08.DAT"},
      {"/README", "12345/README_2024-03-05_14-07-08."},
      {"/A.B.C", "12345/A_2024-03-05_14-07-08.B"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto f = instrument_file(k.path, 4, kCreated);
    // The last argument tells whether the instrument is still recording the file: false gives the
    // row the status downloading, true gives current. The result is the offset to continue from, 0
    // when no copy exists yet.
    EXPECT_EQ(store->prepareRow(kSerial, "Sim", f, false), 0);
    const auto row = rows("WHERE onDevicePath = '" + std::string(k.path) + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].davPath, (data / "dav" / k.stored).string());
    EXPECT_EQ(row[0].date_created, kCreated);
    EXPECT_EQ(row[0].deviceType, "Sim");
    EXPECT_EQ(row[0].fileAddressOnDevice, 7);
    EXPECT_TRUE(row[0].is(FileStatus::Downloading));
  }
}

TEST_F(FileStoreTest, NamesThatCouldLeaveTheStoreAreRefusedAndNoRowIsWritten) {
  open();
  struct Case {
    const char* serial;
    std::string path;
  };
  // Covers parent steps, a backslash, a control character, an embedded NUL, a missing file name,
  // an empty folder name, a missing leading slash, serials that are themselves path steps or hold
  // a separator, and an overlong name. The NUL case passes its length of 4 explicitly, because a
  // plain literal would end at the NUL and arrive as the valid path /A.
  const Case cases[] = {
      {kSerial, "/../X.DAT"},      {kSerial, "/A/../../X.DAT"}, {kSerial, "/A\\B.DAT"},
      {kSerial, std::string("/A/\x01.DAT")}, {kSerial, std::string("/A\0B", 4)}, {kSerial, "/"},
      {kSerial, "//X.DAT"},        {kSerial, "X.DAT"},          {"..", "/X.DAT"},
      {"a/b", "/X.DAT"},           {kSerial, "/" + std::string(300, 'A')},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_THROW(store->prepareRow(k.serial, "Sim", instrument_file(k.path, 4, kCreated), false), std::invalid_argument);
  }
  EXPECT_TRUE(rows().empty());
  // The check has to resolve the parent step: dav/../x starts with the text of dav but lies beside
  // it.
  EXPECT_FALSE(lies_under(data / "dav", data / "dav" / ".." / "x"));
}

TEST_F(FileStoreTest, ResumeOffsetIsTheLengthOfTheCopyPresent) {
  open();
  const auto f = instrument_file("/REC.RZL", 2000, kCreated);
  // Known row, copy of 1000 bytes: continues it, refreshes status and size.
  store_complete(kSerial, instrument_file("/REC.RZL", 1000, kCreated), std::string(1000, 'a'));
  // Path and creation time are unchanged and only the size grew from 1000 to 2000, so this is the
  // same row, and the 1000 bytes on disk are where the transfer continues.
  EXPECT_EQ(store->prepareRow(kSerial, "Sim", f, false), 1000);
  auto row = rows();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(row[0].is(FileStatus::Downloading));
  EXPECT_EQ(row[0].onDeviceSize, 2000);
  // The copy gone: starts at 0, same path.
  fs::remove(row[0].davPath);
  // The offset comes from the disk and not from the row: the row is still there, yet the transfer
  // starts over.
  EXPECT_EQ(store->prepareRow(kSerial, "Sim", f, false), 0);
  // No row, but a file lies at the new path: continues that file.
  const auto other = instrument_file("/NEW.RZL", 900, kCreated);
  // Computes the path the store will choose, so that a file can lie there before any row names it.
  const auto path = store_copy_path(data / "dav", kSerial, "/NEW.RZL", kCreated);
  fs::create_directories(path.parent_path());
  write_file(path, std::string(300, 'b'));
  EXPECT_EQ(store->prepareRow(kSerial, "Sim", other, true), 300);
  EXPECT_TRUE(rows("WHERE onDevicePath = '/NEW.RZL'")[0].is(FileStatus::Current));
}

TEST_F(FileStoreTest, FileRecreatedUnderAnOldPathIsANewRowAndTheOldCopyIsUntouched) {
  open();
  const File old = store_complete(kSerial, instrument_file("/REC.RZL", 5, kCreated), "older");
  // The creation time is part of a file's identity. Path and size are the same here, but the other
  // time gives a second row and, because it is also in the copy's name, a second file that cannot
  // overwrite the first.
  const auto newer = instrument_file("/REC.RZL", 5, "2024-04-01 08:00:00");
  auto guard = store->beginTransfer(kSerial, newer);
  EXPECT_EQ(store->prepareRow(kSerial, "Sim", newer, false), 0);
  store->onPartialFileDownloaded("newer", newer, kSerial);
  const File done = store->onFileDownloaded(newer, kSerial);
  EXPECT_NE(done.davPath, old.davPath);
  EXPECT_EQ(read_file(old.davPath), "older");
  EXPECT_EQ(read_file(done.davPath), "newer");
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(FileStoreTest, EachPartIsAnnouncedBeforeItIsAppendedAndAnEmptyPartWritesNothing) {
  open();
  const auto f = instrument_file("/REC.RZL", 6, kCreated);
  store->prepareRow(kSerial, "Sim", f, true);
  std::vector<std::uintmax_t> sizeAtEvent;
  // A second listener that measures the copy at the moment of each event, which is the only way to
  // see whether the announcement or the write comes first.
  em.register_listener(EventName::DAV_DOWNLOAD_PROGRESS, [&](const EventArgs& args) {
    const auto& file = *std::any_cast<File>(args.named("file"));
    sizeAtEvent.push_back(fs::exists(file.davPath) ? fs::file_size(file.davPath) : 0);
  });
  store->onPartialFileDownloaded("", f, kSerial);
  const std::string davPath = rows()[0].davPath;
  EXPECT_FALSE(fs::exists(davPath));
  store->onPartialFileDownloaded("abc", f, kSerial);
  store->onPartialFileDownloaded("def", f, kSerial);
  EXPECT_EQ(read_file(davPath), "abcdef");
  // The empty part finds no file, abc is announced while there is still none, and def when only
  // the three bytes of abc are there.
  EXPECT_EQ(sizeAtEvent, (std::vector<std::uintmax_t>{0, 0, 3}));
  // Preparing the row announces nothing, so these are one event for each part, the empty one
  // included.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].is(FileStatus::Current));
  // A part of a file that has no row.
  EXPECT_THROW(
      {
        try {
          store->onPartialFileDownloaded("x", instrument_file("/NONE.RZL", 1, kCreated), kSerial);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Downloaded file dbEntry not found");
          // Rethrown so that the surrounding check still sees the exception and its type after the
          // text has been compared.
          throw;
        }
      },
      std::runtime_error);
  // The part without a row fails before anything is announced.
  EXPECT_EQ(events.size(), 3u);
}

TEST_F(FileStoreTest, FullDiskEndsTheTransferWithItsTextAndKeepsTheCopyResumable) {
  TempDir other;
  const auto full = other / "full";
  // Writes to the Linux device /dev/full fail for lack of space, so the link gives a real
  // full-disk error without filling a disk.
  fs::create_symlink("/dev/full", full);
  int parts = 0;
  auto s = store_settings();
  s.append = [&](const fs::path& copy, const std::string& bytes) {
    // The third part finds the disk full.
    append_part(++parts < 3 ? copy : full, bytes);
  };
  // Built by hand because open() would use the plain settings without the replaced append
  // function. No event bus or listing check is attached, and the transfer calls work without them.
  store = std::make_unique<FileStore>(s);
  const auto f = instrument_file("/REC.RZL", 9, kCreated);
  EXPECT_EQ(store->prepareRow(kSerial, "Sim", f, false), 0);
  store->onPartialFileDownloaded("aaa", f, kSerial);
  store->onPartialFileDownloaded("bbb", f, kSerial);
  try {
    store->onPartialFileDownloaded("ccc", f, kSerial);
    FAIL() << "no error on a full disk";
  } catch (const requestException& e) {
    EXPECT_STREQ(e.what(), "No disk space left.");
  }
  const auto row = rows();
  // A failed append leaves the status as it was; failed and skipped are set by separate calls.
  EXPECT_TRUE(row[0].is(FileStatus::Downloading));
  EXPECT_EQ(read_file(row[0].davPath), "aaabbb");
  // The failed part added no bytes, so the next attempt continues at 6, after two parts of three
  // bytes each.
  EXPECT_EQ(store->prepareRow(kSerial, "Sim", f, false), 6);
}

TEST_F(FileStoreTest, CompletionMarksTheRowDropsTheRequestAndAnnouncesIt) {
  open();
  now = std::chrono::system_clock::from_time_t(1709647629);  // a whole second
  const auto f = instrument_file("/REC.RZL", 3, kCreated);
  // A request can be recorded before the file has a row. Recording it twice keeps one entry, and
  // the completion below removes it.
  store->recordUserRequest(kSerial, f.onDevicePath);
  store->recordUserRequest(kSerial, f.onDevicePath);
  EXPECT_EQ(store->userRequests(kSerial).size(), 1u);
  const File done = store_complete(kSerial, f, "abc");
  EXPECT_TRUE(done.is(FileStatus::Downloaded));
  ASSERT_TRUE(done.dateDownloaded);
  // The first 19 characters hold the date and the time down to the second. Even on a whole second
  // six digits follow, so the text keeps the same length.
  EXPECT_EQ(done.dateDownloaded->substr(19), ".000000");
  EXPECT_EQ(rows()[0].dateDownloaded, done.dateDownloaded);
  EXPECT_TRUE(store->userRequests(kSerial).empty());
  EXPECT_TRUE(events.back().is(FileStatus::Downloaded));
  EXPECT_TRUE(store->isFileDownloaded(kSerial, "/REC.RZL"));
  EXPECT_EQ(store->getDownloadedFile(kSerial, "/REC.RZL"), "abc");
  // The file being recorded keeps "current" and gets a new completion time.
  const auto rec = instrument_file("/NOW.RZL", 3, kCreated);
  store->prepareRow(kSerial, "Sim", rec, true);
  EXPECT_TRUE(store->onFileDownloaded(rec, kSerial).is(FileStatus::Current));
  // A current row does not count as downloaded even after a completion, so its content is not
  // handed out either.
  EXPECT_FALSE(store->isFileDownloaded(kSerial, "/NOW.RZL"));
  EXPECT_THROW(store->getDownloadedFile(kSerial, "/NOW.RZL"), std::runtime_error);
  EXPECT_THROW(store->onFileDownloaded(instrument_file("/NONE.RZL", 1, kCreated), kSerial), std::runtime_error);
}

TEST_F(FileStoreTest, StartUpMarksUnfinishedTransfersAndVanishedCopies) {
  open();
  const File kept = store_complete(kSerial, instrument_file("/KEPT.RZL", 1, kCreated), "k");
  const File gone = store_complete(kSerial, instrument_file("/GONE.RZL", 1, kCreated), "g");
  store->prepareRow(kSerial, "Sim", instrument_file("/RUN.RZL", 1, kCreated), false);
  store->prepareRow("other", "Sim", instrument_file("/REC.RZL", 1, kCreated), true);
  store->prepareRow(kSerial, "Sim", instrument_file("/FAIL.RZL", 1, kCreated), false);
  store->markFailed(kSerial, instrument_file("/FAIL.RZL", 1, kCreated));
  fs::remove(gone.davPath);
  // Destroying the store and opening a new one on the same folder stands for a restart. The events
  // are cleared so that only the start-up could add any.
  store.reset();
  events.clear();
  open();
  store->checkFileDeleted();
  std::map<std::string, std::string> status;
  // The key joins serial and path, because different instruments can hold files of the same path.
  for (const auto& r : rows()) status[r.device_serial + r.onDevicePath] = r.status;
  EXPECT_EQ(status[std::string(kSerial) + "/KEPT.RZL"], "downloaded");
  EXPECT_EQ(status[std::string(kSerial) + "/GONE.RZL"], "deleted");
  EXPECT_EQ(status[std::string(kSerial) + "/RUN.RZL"], "disconnected");
  // Start-up covers the rows of every instrument, and a file that was being recorded counts as
  // unfinished just like a download.
  EXPECT_EQ(status["other/REC.RZL"], "disconnected");
  // Failed is already an end state with its own meaning for retries, so start-up leaves it alone.
  EXPECT_EQ(status[std::string(kSerial) + "/FAIL.RZL"], "failed");
  // Start-up changes rows without announcing them, unlike deviceDisconnected() and
  // registerDevice().
  EXPECT_TRUE(events.empty());
  (void)kept;
}

TEST_F(FileStoreTest, RegistrationResumesOnlyItsOwnDisconnectedRowsAndKeepsTheSyncRow) {
  open();
  store->prepareRow(kSerial, "Sim", instrument_file("/A.RZL", 1, kCreated), false);
  store->prepareRow("other", "Sim", instrument_file("/A.RZL", 1, kCreated), false);
  store->deviceDisconnected(kSerial, "instrument disconnected");
  store->deviceDisconnected("other", "instrument disconnected");
  store->registerDevice(kSerial);
  store->setLastAutoFileDownloadedDate(kSerial, kCreated);
  // Registering again must not replace the sync row, or the date set just before would be lost.
  // Only this serial was registered, so the count of one below also shows that no second row was
  // added.
  store->registerDevice(kSerial);
  EXPECT_TRUE(rows("WHERE device_serial = '12345'")[0].is(FileStatus::Downloading));
  EXPECT_TRUE(rows("WHERE device_serial = 'other'")[0].is(FileStatus::Disconnected));
  EXPECT_EQ(store->lastAutoFileDownloadedDate(kSerial), std::optional<std::string>(kCreated));
  StoreConnection c(db());
  Statement s(c, "SELECT COUNT(*) FROM syncdate");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.integer(0), 1);
}

// The page follows a copy cut by its instrument leaving and its resume: each
// change of a row is announced once, with the reason of the cut.
TEST_F(FileStoreTest, ALostInstrumentAnnouncesEachCutCopyOnceWithItsReasonAndItsReturnAnnouncesTheResume) {
  open();
  store->prepareRow(kSerial, "Sim", instrument_file("/RUN.RZL", 10, kCreated), false);
  store->prepareRow(kSerial, "Sim", instrument_file("/REC.RZL", 10, kCreated), true);
  const auto failed = instrument_file("/FAIL.RZL", 10, kCreated);
  store->prepareRow(kSerial, "Sim", failed, false);
  store->markFailed(kSerial, failed, "link timed out after 15 s");
  store_complete(kSerial, instrument_file("/DONE.RZL", 1, kCreated), "d");
  store->prepareRow("other", "Sim", instrument_file("/RUN.RZL", 10, kCreated), false);
  events.clear();
  // Returns the events since the last call as text, in order, and empties the list, so each check
  // sees only what the step before it announced.
  auto announced = [&] {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.device_serial + e.onDevicePath + " " + e.status + " " + e.reason);
    events.clear();
    return out;
  };
  // Cuts only the rows of this instrument that are downloading or current. The failed and the
  // complete file keep their status and are not announced, and neither is the running file of the
  // other instrument.
  store->deviceDisconnected(kSerial, "instrument disconnected: link timed out after 30 s");
  EXPECT_EQ(announced(), (std::vector<std::string>{
                             "12345/RUN.RZL disconnected instrument disconnected: link timed out after 30 s",
                             "12345/REC.RZL disconnected instrument disconnected: link timed out after 30 s"}));
  // A second report of the same loss finds nothing left to cut.
  store->deviceDisconnected(kSerial, "instrument disconnected");
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(rows("WHERE device_serial = 'other'")[0].is(FileStatus::Downloading));
  store->registerDevice(kSerial);
  // The trailing space is the empty reason: the resume drops the reason of the cut. The file that
  // was current before the cut comes back as downloading, because the disconnected status does not
  // keep the difference.
  EXPECT_EQ(announced(), (std::vector<std::string>{"12345/RUN.RZL downloading ", "12345/REC.RZL downloading "}));
  // The copies on disk are what the pushes describe.
  std::map<std::string, std::string> status;
  for (const auto& r : rows("WHERE device_serial = '12345'")) status[r.onDevicePath] = r.status;
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"/RUN.RZL", "downloading"}, {"/REC.RZL", "downloading"}, {"/FAIL.RZL", "failed"},
                        {"/DONE.RZL", "downloaded"}}));
}

TEST_F(FileStoreTest, SizeLimitIsValueTimesTheUnitInAnyLetterCase) {
  open();
  struct Case {
    Json storage;
    double bytes;
  };
  // An empty section means 10 GB. Letter case is ignored, fractions are allowed, and both TB and
  // an empty unit are counted as GB, so 2 TB gives 2147483648 bytes.
  const Case cases[] = {
      {Json::object(), 10.0 * 1073741824},
      {Json{{"value", 500}, {"unit", "MB"}}, 500.0 * 1048576},
      {Json{{"value", 3}, {"unit", "kB"}}, 3.0 * 1024},
      {Json{{"value", 1.5}, {"unit", "gb"}}, 1.5 * 1073741824},
      {Json{{"value", 2}, {"unit", "TB"}}, 2.0 * 1073741824},
      {Json{{"value", 2}, {"unit", ""}}, 2.0 * 1073741824},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(to_reply_text(k.storage));
    settings.edit([&](Json& s) { s["storageClearing"]["storage"] = k.storage; });
    // Plain equality works because each of these products is exact in a double.
    EXPECT_EQ(store->sizeLimitBytes(), k.bytes);
  }
  settings.edit([&](Json& s) { s["storageClearing"]["storage"] = Json{{"value", "ten"}}; });
  // A value that is text throws instead of falling back to the default, so a broken setting cannot
  // silently become a limit.
  EXPECT_THROW(store->sizeLimitBytes(), std::invalid_argument);
}

TEST_F(FileStoreTest, SizeClearingRemovesTheOldestCopiesOfAnyInstrumentFirst) {
  open();
  const auto t0 = std::chrono::system_clock::from_time_t(1709647629);
  // The completion times lie one second apart and the oldest copy belongs to the other instrument,
  // so the expected removal order does not follow serials.
  const File a = complete_at("other", "/A.RZL", 100, t0);
  const File b = complete_at(kSerial, "/B.RZL", 100, t0 + 1s);
  const File c = complete_at(kSerial, "/C.RZL", 100, t0 + 2s);
  listings["other"] = {};  // "other" no longer holds its file: its row goes
  store->prepareRow(kSerial, "Sim", instrument_file("/RUN.RZL", 500, kCreated), false);  // not counted
  EXPECT_EQ(store->getCurrentSize(), 300);
  struct Case {
    const char* label;
    double limit;
    std::int64_t incoming;
    std::vector<std::string> left;
  };
  // Clearing off: nothing goes whatever the total.
  store->checkSizeLimit(instrument_file("/N.RZL", 1000, kCreated), kSerial, 10);
  EXPECT_EQ(store->getCurrentSize(), 300);
  enable_size_limit(1, "kb");
  // The cases build on each other. First 300 + 100 = 400 just fits. Then 300 + 101 = 401 is one
  // over, and removing the first copy brings it to 301. Last, 200 + 150 = 350 exceeds 250, and
  // removing the second copy leaves 100 + 150 = 250, which fits again.
  const Case cases[] = {
      {"exactly at the limit stays", 400, 100, {"/A.RZL", "/B.RZL", "/C.RZL"}},
      {"one byte over removes the oldest", 400, 101, {"/B.RZL", "/C.RZL"}},
      {"two more", 250, 150, {"/C.RZL"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The incoming size is added to what the store holds before the comparison, so room is made
    // ahead of the transfer.
    store->checkSizeLimit(instrument_file("/N.RZL", k.incoming, kCreated), kSerial, k.limit);
    std::vector<std::string> left;
    for (const auto& r : rows("WHERE status = 'downloaded'")) left.push_back(r.onDevicePath);
    EXPECT_EQ(left, k.left);
  }
  EXPECT_TRUE(rows("WHERE onDevicePath = '/A.RZL'").empty());  // off its instrument: row removed
  EXPECT_TRUE(rows("WHERE onDevicePath = '/B.RZL'")[0].is(FileStatus::Deleted));  // no listing: tombstone
  EXPECT_FALSE(fs::exists(a.davPath));
  EXPECT_FALSE(fs::exists(b.davPath));
  EXPECT_TRUE(fs::exists(c.davPath));
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events.back().is(FileStatus::Deleted));
}

TEST_F(FileStoreTest, SizeClearingNeverRemovesACopyInFlightNorEmptiesTheStoreForAnOversizedFile) {
  open();
  const auto t0 = std::chrono::system_clock::from_time_t(1709647629);
  const File a = complete_at(kSerial, "/A.RZL", 100, t0);
  const File b = complete_at(kSerial, "/B.RZL", 100, t0 + 1s);
  enable_size_limit(1, "kb");
  // The oldest copy is being transferred again (it grew on the instrument).
  auto grown = instrument_file("/A.RZL", 100, kCreated);
  // The copy counts as in transfer for as long as this guard lives, and a second transfer of the
  // same file is refused meanwhile.
  auto guard = store->beginTransfer(kSerial, grown);
  EXPECT_THROW(store->beginTransfer(kSerial, grown), TransferInProgress);
  // Both complete copies count, the one in transfer included: 200 + 150 = 350 is over 300. The
  // older one is guarded and passed over, so the younger one goes and 250 remains.
  store->checkSizeLimit(instrument_file("/N.RZL", 150, kCreated), kSerial, 300);
  EXPECT_TRUE(fs::exists(a.davPath));
  EXPECT_FALSE(fs::exists(b.davPath));
  store->deleteFile(a, kSerial);  // a removal by request waits for the transfer
  EXPECT_TRUE(fs::exists(a.davPath));
  guard.reset();
  // The guard returned here is dropped at once, so the copy is free to be removed again and its
  // survival below is due to the size check alone.
  EXPECT_NO_THROW(store->beginTransfer(kSerial, grown));
  // Larger than the whole limit: skipped, nothing removed.
  EXPECT_THROW(store->checkSizeLimit(instrument_file("/HUGE.RZL", 301, kCreated), kSerial, 300), FileTooLarge);
  // A file of 301 bytes cannot fit into 300 however much is removed, so the call throws before it
  // touches any copy.
  EXPECT_TRUE(fs::exists(a.davPath));
}

TEST_F(FileStoreTest, RemovalKeepsATombstoneWhileTheInstrumentHoldsTheFile) {
  open();
  const File onDevice = store_complete(kSerial, instrument_file("/A.RZL", 1, kCreated), "a");
  const File replaced = store_complete(kSerial, instrument_file("/B.RZL", 1, kCreated), "b");
  // The instrument still holds /A.RZL unchanged, but /B.RZL now has size 2 instead of 1. That is a
  // different file from the copy, so no tombstone is needed to keep the old one from being fetched
  // again.
  listings[kSerial] = {instrument_file("/A.RZL", 1, kCreated), instrument_file("/B.RZL", 2, kCreated)};
  store->deleteFile(onDevice, kSerial);
  store->deleteFile(replaced, kSerial);
  EXPECT_TRUE(rows("WHERE onDevicePath = '/A.RZL'")[0].is(FileStatus::Deleted));
  EXPECT_TRUE(rows("WHERE onDevicePath = '/B.RZL'").empty());
  // The copy already gone: a warning, the event still fires.
  const auto before = events.size();
  // The same File object is passed a second time, although its row is already a tombstone and its
  // copy is gone.
  store->deleteFile(onDevice, kSerial);
  EXPECT_TRUE(log.has(LoggerClass::Level::Warning, "Dav file not found: " + onDevice.davPath));
  EXPECT_EQ(events.size(), before + 1);
  const Json msg = events.back().is(FileStatus::Deleted) ? Json(true) : Json(false);
  EXPECT_TRUE(msg.get<bool>());
  // A deletion on the instrument forgets the tombstone, never a complete copy.
  const File whole = store_complete(kSerial, instrument_file("/C.RZL", 1, kCreated), "c");
  store->forgetDeletedRow(kSerial, "/A.RZL");
  // The row goes only if its status is deleted. This one is downloaded, so the row and its copy
  // both stay.
  store->forgetDeletedRow(kSerial, "/C.RZL");
  EXPECT_TRUE(rows("WHERE onDevicePath = '/A.RZL'").empty());
  EXPECT_TRUE(rows("WHERE onDevicePath = '/C.RZL'")[0].is(FileStatus::Downloaded));
  EXPECT_TRUE(fs::exists(whole.davPath));
}

TEST_F(FileStoreTest, AgeLimitCountsDaysAndLongerUnitsAsThemselves) {
  struct Case {
    Json date;
    double days;
  };
  // Longer units take their longest calendar length, 31 days for a month and 366 for a year, so a
  // copy is not removed before the full period has passed. Two weeks give 14. Case and a plural
  // ending do not matter, a missing unit means days, and an empty section means 365.
  const Case cases[] = {
      {Json::object(), 365},
      {Json{{"value", 30}, {"unit", "days"}}, 30},
      {Json{{"value", 2}, {"unit", "weeks"}}, 14},
      {Json{{"value", 1}, {"unit", "Month"}}, 31},
      {Json{{"value", 1}, {"unit", "years"}}, 366},
      {Json{{"value", 3}, {"unit", "hours"}}, 3},  // a shorter unit: days hold
      {Json{{"value", 0.5}}, 0.5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(to_reply_text(k.date));
    EXPECT_EQ(FileStore::ageLimitDays(k.date), k.days);
  }
  // The number 30 written as text is refused and not converted, the same rule as for the size
  // limit.
  EXPECT_THROW(FileStore::ageLimitDays(Json{{"value", "30"}}), std::invalid_argument);
}

TEST_F(FileStoreTest, AgePassRemovesOlderCopiesOldestFirstAndForgetsTombstonesOfLeftFiles) {
  open();
  const auto today = std::chrono::system_clock::now();
  // The copy of 40 days is stored before the one of 45, so oldest first can only come from the
  // download times and not from the row order.
  const File old2 = complete_at(kSerial, "/OLD2.RZL", 1, today - 40 * 24h);
  const File old1 = complete_at(kSerial, "/OLD1.RZL", 1, today - 45 * 24h);
  // One day inside the limit of 30, so it must stay.
  const File young = complete_at(kSerial, "/YOUNG.RZL", 1, today - 29 * 24h);
  // The oldest of all, but it belongs to another instrument and a pass handles only the serial it
  // is given.
  const File foreign = complete_at("other", "/OLD.RZL", 1, today - 50 * 24h);
  // Storing the copies left the clock 50 days in the past; the pass has to measure ages from the
  // present.
  now = today;
  int listed = 0;
  // Counts its calls, to show that the instrument is asked only when age clearing is on, and then
  // once for the pass.
  auto listing = [&] {
    ++listed;
    return std::vector<InstrumentFile>{instrument_file("/OLD2.RZL", 1, kCreated)};
  };
  // Off (the default): nothing happens, not even the listing.
  store->agePass(kSerial, listing);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(log.count_containing("Periodic old file check"), 0);
  settings.edit([](Json& s) { s["storageClearing"]["date"] = Json{{"value", 30}, {"unit", "days"}, {"enabled", true}}; });
  // The two listings differ on purpose. The listing check still knows /OLD1.RZL, so its removal
  // first leaves a tombstone; the listing handed to the pass lacks it, so the same pass then drops
  // that tombstone.
  listings[kSerial] = {instrument_file("/OLD2.RZL", 1, kCreated), instrument_file("/OLD1.RZL", 1, kCreated)};
  events.clear();
  store->agePass(kSerial, listing);
  EXPECT_EQ(listed, 1);
  EXPECT_TRUE(log.has(LoggerClass::Level::Info, "Periodic old file check for device: 12345, found 2 files to delete."));
  ASSERT_EQ(events.size(), 2u);
  // Each removal is announced, so the order of the events is the order of the removals.
  EXPECT_EQ(events[0].onDevicePath, "/OLD1.RZL");
  EXPECT_EQ(events[1].onDevicePath, "/OLD2.RZL");
  EXPECT_TRUE(fs::exists(young.davPath));
  EXPECT_TRUE(fs::exists(foreign.davPath));
  // OLD1 left the instrument (the listing of this pass): its tombstone goes.
  EXPECT_TRUE(rows("WHERE onDevicePath = '/OLD1.RZL'").empty());
  EXPECT_TRUE(rows("WHERE onDevicePath = '/OLD2.RZL'")[0].is(FileStatus::Deleted));
  (void)old1;
  (void)old2;
}

// A transfer that failed part-way keeps its copy to resume; that copy is
// counted and cleared like any other, so the store never holds more than
// it tells.
TEST_F(FileStoreTest, PartialCopiesCountTowardTheSizeAndAreClearedFirst) {
  open();
  const auto t0 = std::chrono::system_clock::from_time_t(1709647629);
  const File whole = complete_at(kSerial, "/WHOLE.RZL", 100, t0);
  struct Case {
    const char* path;
    FileStatus status;
  };
  std::vector<std::string> partials;
  // Each round writes 50 of 1000 bytes and ends the transfer in a different way. All three ways
  // keep the partial copy for a resume.
  for (const Case& c : {Case{"/FAILED.RZL", FileStatus::Failed}, Case{"/SKIPPED.RZL", FileStatus::Skipped},
                        Case{"/LOST.RZL", FileStatus::Disconnected}}) {
    const auto f = instrument_file(c.path, 1000, kCreated);
    store->prepareRow(kSerial, "Sim", f, false);
    store->onPartialFileDownloaded(std::string(50, 'p'), f, kSerial);
    if (c.status == FileStatus::Failed) store->markFailed(kSerial, f, "link dropped");
    else if (c.status == FileStatus::Skipped) store->markSkipped(kSerial, f, "No disk space left.");
    else store->deviceDisconnected(kSerial, "instrument disconnected");
    partials.push_back(rows("WHERE onDevicePath = '" + std::string(c.path) + "'")[0].davPath);
  }
  // Complete by their size, partial ones by what lies on disk.
  EXPECT_EQ(store->getCurrentSize(), 100 + 3 * 50);
  // One in transfer again is not counted twice (its own transfer checks the size).
  {
    // The guard ends with this block, so the copy counts again and can be cleared by the size
    // check that follows.
    auto guard = store->beginTransfer(kSerial, instrument_file("/FAILED.RZL", 1000, kCreated));
    EXPECT_EQ(store->getCurrentSize(), 100 + 2 * 50);
  }
  enable_size_limit(1, "kb");
  // 150 more in 300 needs 100 freed: two partial copies go, the complete one stays.
  store->checkSizeLimit(instrument_file("/N.RZL", 150, kCreated), kSerial, 300);
  // The store holds 250 and 150 are coming, 400 in all. Two partial copies of 50 bring that to
  // exactly 300, which fits, so the third one stays along with the complete copy.
  EXPECT_FALSE(fs::exists(partials[0]));
  EXPECT_FALSE(fs::exists(partials[1]));
  EXPECT_TRUE(fs::exists(partials[2]));
  EXPECT_TRUE(fs::exists(whole.davPath));
  EXPECT_EQ(store->getCurrentSize(), 150);
}

TEST_F(FileStoreTest, FailedAndSkippedTransfersAreAnnouncedWithTheirReasonAndListedForRetry) {
  open();
  const auto f = instrument_file("/F.RZL", 10, kCreated);
  store->prepareRow(kSerial, "Sim", f, false);
  store->markFailed(kSerial, f, "No data from the instrument");
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is(FileStatus::Failed));
  EXPECT_EQ(events.back().reason, "No data from the instrument");
  // A file refused before its row exists is still announced, and writes no row.
  store->markSkipped(kSerial, instrument_file("/BIG.RZL", 10, kCreated), "larger than the storage limit");
  EXPECT_TRUE(events.back().is(FileStatus::Skipped));
  EXPECT_EQ(events.back().onDevicePath, "/BIG.RZL");
  EXPECT_TRUE(rows("WHERE onDevicePath = '/BIG.RZL'").empty());
  // The refused file has no row, so only the failed one can be listed for a retry.
  const auto retry = store->retryRows(kSerial);
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].onDevicePath, "/F.RZL");
  EXPECT_TRUE(store->retryRows("other").empty());
  // A removal by request of a copy in transfer says so.
  const File done = store_complete(kSerial, instrument_file("/D.RZL", 1, kCreated), "d");
  {
    auto guard = store->beginTransfer(kSerial, instrument_file("/D.RZL", 1, kCreated));
    // False tells the caller that the copy was left in place because of the transfer. Once the
    // guard is gone, the same call removes it and returns true.
    EXPECT_FALSE(store->deleteFile(done, kSerial));
  }
  EXPECT_TRUE(store->deleteFile(done, kSerial));
}

TEST_F(FileStoreTest, AgePassClearsPartialCopiesByTheirLastWrittenPart) {
  open();
  settings.edit([](Json& s) { s["storageClearing"]["date"] = Json{{"value", 30}, {"unit", "days"}, {"enabled", true}}; });
  std::vector<std::string> copies;
  for (const char* path : {"/OLD.RZL", "/NEW.RZL"}) {
    const auto f = instrument_file(path, 100, kCreated);
    store->prepareRow(kSerial, "Sim", f, false);
    store->onPartialFileDownloaded("part", f, kSerial);
    store->markFailed(kSerial, f, "link dropped");
    copies.push_back(rows("WHERE onDevicePath = '" + std::string(path) + "'")[0].davPath);
  }
  // Both copies were written a moment ago. Setting back only the file time on disk shows that the
  // age of a partial copy is read from there, as it has no completion time. With a limit of 30
  // days, 40 is over and the other copy is kept.
  fs::last_write_time(copies[0], fs::file_time_type::clock::now() - 40 * 24h);
  now = std::chrono::system_clock::now();
  store->agePass(kSerial, [] { return std::vector<InstrumentFile>{}; });
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_TRUE(fs::exists(copies[1]));
}

TEST_F(FileStoreTest, DatabaseHeldByAnotherWriterFailsAfterTheBusyTime) {
  auto s = store_settings();
  // A short busy time keeps the test from sitting through a longer wait for the lock.
  s.busy_timeout_ms = 50;
  store = std::make_unique<FileStore>(s);
  StoreConnection holder(db());
  // An immediate transaction takes the write lock at once and not at its first write, so the
  // registration below is sure to find the database held.
  holder.begin_immediate();
  EXPECT_THROW(store->registerDevice(kSerial), StoreError);
  holder.rollback();
  // The same store works as soon as the lock is released: the failed attempt left nothing open
  // that would block the next one.
  EXPECT_NO_THROW(store->registerDevice(kSerial));
}

}  // namespace
}  // namespace quillon::test
