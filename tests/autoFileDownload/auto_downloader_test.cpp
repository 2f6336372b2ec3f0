// The automatic downloader in a device manager: the simulator dials the
// gateway's instrument port, and its disk is mirrored into a real store in a
// temp data folder through the gateway's own links.
#include <condition_variable>
#include <future>

#include "Device/ManagerTestSupport.h"
#include "autoFileDownload/StoreTestSupport.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/statusSender.h"
#include "core/EventManager.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderTreeService.h"
#include "sim/TcpDialer.h"
#include "support/RecordedCalls.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSerial = "31415";

struct StoredFile {
  int folder;
  const char* name;
  const char* path;
};
const StoredFile kDisk[] = {
    {sim::Instrument::kWorkingFolder, "A1.RZL", "/A1.RZL"},
    {sim::Instrument::kWorkingFolder, "B2.WAV", "/B2.WAV"},
    {sim::Instrument::kWorkingFolder, "REC.RZL", "/REC.RZL"},
    {sim::Instrument::kSubFolder, "C3.RZL", "/DIR1/C3.RZL"},
};

// Holds the transfer after a part while `holding` is on.
struct PartLatch {
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  bool holding = false;
  bool held = false;
  void after_part() {
    std::unique_lock lock(mutex);
    if (!holding) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding; });
  }
  bool wait_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [this] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    holding = false;
    changed.notify_all();
  }
};

// Fixed parts, many per file; notes in order which parts were timed and
// which instruments forgotten.
class NotedSteps : public DownloadStep {
 public:
  NotedSteps() : DownloadStep(8192) {}
  void notePartRead(const std::string& serial, std::size_t, double) override { notes_.add("part " + serial); }
  void forget(const std::string& serial) override { notes_.add("forget " + serial); }
  std::vector<std::string> notes() const { return notes_.all(); }

 private:
  RecordedCalls notes_;
};

// The pushes of one copy on the channel "UI" as the files page gets them:
// each change of its state once, a stopped one with its reason.
struct PushedStates {
  std::mutex mutex;  // guards states
  std::vector<std::string> states;
  void note(const std::string& text, const std::string& channel, const std::string& path) {
    const Json push = Json::parse(text);
    const Json& r = push["Response"];
    if (push["Request"] != "downloadFileStatus" || r["path"] != path) return;
    std::string state = channel + " " + r["status"].get<std::string>();
    if (r.contains("reason")) state += ": " + r["reason"].get<std::string>();
    std::lock_guard lock(mutex);
    if (states.empty() || states.back() != state) states.push_back(state);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return states;
  }
  bool holds(const std::string& state) {
    const auto seen = all();
    return std::find(seen.begin(), seen.end(), state) != seen.end();
  }
};

struct DownloaderRig : ::testing::Test {
  ManagerRig rig;
  TempDir data;
  SettingsHolder settings;
  CaptureLog log;
  PartLatch latch;
  std::unique_ptr<DavConfigController> gate;
  // The store's bus and its push to the channels; they outlive the downloader.
  EventManager em;
  PushedStates pushed;
  std::shared_ptr<autoDownloader> dav;
  std::shared_ptr<sim::Instrument> inst = std::make_shared<sim::Instrument>(polled_config(kSerial));
  std::vector<std::unique_ptr<sim::TcpDialer>> dialers;
  std::unique_ptr<DeviceCommunication> manager;
  int port = free_tcp_port();
  std::shared_ptr<NotedSteps> steps = std::make_shared<NotedSteps>();
  int busyTimeoutMs = StoreConnection::kDefaultBusyTimeoutMs;  // of the downloader's store (set before start)
  // Called before each part is appended to a copy; may throw (set before start).
  std::function<void(const fs::path& copy)> beforeAppend;

  void start() {
    DavConfigSettings g;
    g.configGet = settings.getter();
    g.poll_interval = 0.02;
    g.pause_retry = 0.02;
    gate = std::make_unique<DavConfigController>(g);
    rig.app["deviceTcpServer"] = true;
    rig.app["deviceTcpPort"] = port;
    auto s = rig.settings();
    s.startDiscovery = true;
    // As the running gateway wires it: the disk view's tree of each link.
    s.deviceServices.protocol.folderTree = std::make_shared<FolderTreeService>();
    s.makeAutoDownloader = [this](const std::string&, const std::string&, std::shared_ptr<PartSizeChooser>) {
      AutoDownloaderSettings a;
      a.path = (data / "dav").string();
      a.db_path = (data / "database.db").string();
      a.dsc = steps;
      a.davController = gate.get();
      a.configGet = settings.getter();
      a.log = &log;
      a.passPause = 50ms;
      a.busy_timeout_ms = busyTimeoutMs;
      a.ageInterval = 1h;
      a.transfers.partPause = 0ms;
      a.transfers.sleeper = [this](std::chrono::milliseconds) { latch.after_part(); };
      a.transfers.log = &log;
      a.append = [this](const fs::path& copy, const std::string& bytes) {
        if (beforeAppend) beforeAppend(copy);
        append_part(copy, bytes);
      };
      dav = std::make_shared<autoDownloader>(a);
      return std::static_pointer_cast<AutoDownloadRegistrar>(dav);
    };
    manager = std::make_unique<DeviceCommunication>(s);
    manager->join_startup_scan();
  }
  void dial() { dialers.push_back(std::make_unique<sim::TcpDialer>(inst, port)); }
  void TearDown() override {
    latch.release();
    if (gate) gate->stop();
    for (auto& d : dialers) d->stop();
    if (dav) dav->stop();
    if (manager) manager->tcpmonitor->stop();
    rig.settle();
  }

  std::vector<File> rows(const std::string& where = "") {
    StoreConnection c((data / "database.db").string());
    Statement s(c, (std::string("SELECT ") + FILE_COLUMNS + " FROM file " + where + " ORDER BY id").c_str());
    std::vector<File> out;
    while (s.step()) out.push_back(File::from_row(s));
    return out;
  }
  std::optional<File> row_of(const std::string& path) {
    auto r = rows("WHERE onDevicePath = '" + path + "'");
    if (r.empty()) return std::nullopt;
    return r.back();
  }
  bool stored(const std::string& path) {
    auto r = row_of(path);
    return r && r->is(FileStatus::Downloaded);
  }
  int reads_at(int cluster, long long offset) {
    const std::string prefix = "#D,r,0," + std::to_string(cluster) + "," + std::to_string(offset) + ",";
    int n = 0;
    for (const auto& c : inst->commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  int reads_of(int cluster) {
    const std::string prefix = "#D,r,0," + std::to_string(cluster) + ",";
    int n = 0;
    for (const auto& c : inst->commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string log_text() { return log.all(); }
  void gate_closed_mid_file(const std::function<void(Json&)>& close, const std::function<bool()>& seen,
                            const std::function<void(Json&)>& open);
  void cut_mid_file(bool seenBetweenParts);
  std::vector<std::string> download_order() {
    std::vector<std::string> order;
    for (const auto& [level, text] : log.lines()) {
      if (text.rfind("Dav downloading file", 0) != 0) continue;
      const auto at = text.find("File: ");
      order.push_back(text.substr(at + 6, text.find(' ', at + 6) - at - 6));
    }
    return order;
  }
};

TEST_F(DownloaderRig, FullPassStoresEveryFileByteExactOldestFirstAndTheNextPassStoresNothingNew) {
  inst->set_created(sim::Instrument::kB2, sim::DiskStamp{2023, 1, 2, 3, 4, 6});  // the oldest file
  start();
  dial();
  // REC.RZL is being recorded: its copy stays "current" and is taken again.
  ASSERT_TRUE(eventually([&] {
    auto rec = row_of("/REC.RZL");
    return stored("/A1.RZL") && stored("/B2.WAV") && stored("/DIR1/C3.RZL") && rec && rec->dateDownloaded;
  }, 60s)) << log_text();
  for (const auto& f : kDisk) {
    SCOPED_TRACE(f.path);
    const auto row = row_of(f.path);
    ASSERT_TRUE(row);
    EXPECT_EQ(read_file(row->davPath), *inst->file_content(f.folder, f.name));
    EXPECT_EQ(row->deviceType, manager->rzDevices().front()->info().name);
    EXPECT_EQ(fs::path(row->davPath).string().rfind((data / "dav" / kSerial).string(), 0), 0u);
  }
  EXPECT_TRUE(row_of("/REC.RZL")->is(FileStatus::Current));
  EXPECT_EQ(row_of("/B2.WAV")->date_created, "2023-01-02 03:04:06");
  const int syncs = log.count_containing("Auto downloader finished sync for device: 31415");
  ASSERT_TRUE(eventually([&] { return log.count_containing("Auto downloader finished sync for device: 31415") >= syncs + 2; }));
  const auto order = download_order();
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
            (std::vector<std::string>{"B2.WAV", "A1.RZL", "C3.RZL", "REC.RZL"}));
  for (std::size_t i = 4; i < order.size(); ++i) EXPECT_EQ(order[i], "REC.RZL");
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(read_file(row_of("/REC.RZL")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "REC.RZL"));
  EXPECT_EQ(dav->store().lastAutoFileDownloadedDate(kSerial), std::optional<std::string>("2023-12-24 13:05:08"));
}

TEST_F(DownloaderRig, ATransferAskedBeforeTheRegistrationEndsWaitsForIt) {
  settings.edit([](Json& s) { s["filters"]["fileTypes"] = Json::array({"wav"}); });  // the worker leaves A1 alone
  busyTimeoutMs = 120000;
  start();
  // The store's write lock held here holds the registration, so the
  // instrument is listed well before it is registered.
  auto lock = std::make_unique<StoreConnection>((data / "database.db").string());
  lock->begin_immediate();
  dial();
  ASSERT_TRUE(eventually([&] { return !manager->rzDevices().empty(); })) << log_text();
  auto helper = manager->rzDevices().front()->connection();
  const auto disk = helper->getWorkingDisk();
  ASSERT_TRUE(disk);
  FolderParser parser(std::stoll(disk->second), *helper);
  DeviceFilePtr a1;
  for (const auto& f : parser.FolderFlat()) {
    if (f->onDevicePath() == "/A1.RZL") a1 = f;
  }
  ASSERT_TRUE(a1);
  ASSERT_EQ(dav->registered_count(), 0u) << log_text();
  std::promise<void> asking;
  auto transfer = std::async(std::launch::async, [&] {
    asking.set_value();
    dav->downloadRequestedFile(kSerial, *a1);
  });
  asking.get_future().wait();
  lock.reset();
  ASSERT_NO_THROW(transfer.get()) << log_text();
  ASSERT_TRUE(stored("/A1.RZL")) << log_text();
  EXPECT_EQ(read_file(row_of("/A1.RZL")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "A1.RZL"));
}

TEST_F(DownloaderRig, FileTypesLimitWhatIsStored) {
  settings.edit([](Json& s) { s["filters"]["fileTypes"] = Json::array({"rzl"}); });
  start();
  dial();
  ASSERT_TRUE(eventually([&] { return stored("/A1.RZL") && stored("/DIR1/C3.RZL") && row_of("/REC.RZL"); }, 60s))
      << log_text();
  EXPECT_FALSE(row_of("/B2.WAV"));
  EXPECT_EQ(reads_of(sim::Instrument::kB2), 0);
}

TEST_F(DownloaderRig, InstrumentLostMidFileLeavesARowThatResumesFromTheStoredLengthAfterReconnection) {
  settings.edit([](Json& s) { s["filters"]["fileTypes"] = Json::array({"wav"}); });
  {
    std::lock_guard lock(latch.mutex);
    latch.holding = true;  // the first part of B2.WAV is read, not yet stored
  }
  start();
  dial();
  ASSERT_TRUE(latch.wait_held()) << log_text();
  dialers.back()->stop();  // the instrument goes while the part is under way
  latch.release();
  // The cut shows as a lost link or a failed read: either way the row waits
  // with the part stored before the cut.
  ASSERT_TRUE(eventually([&] {
    auto r = row_of("/B2.WAV");
    return r && (r->is(FileStatus::Disconnected) || r->is(FileStatus::Failed));
  }, 60s)) << log_text();
  EXPECT_EQ(fs::file_size(row_of("/B2.WAV")->davPath), 8192u);
  ASSERT_TRUE(eventually([&] { return manager->rzDevices().empty(); }));
  dial();
  ASSERT_TRUE(eventually([&] { return stored("/B2.WAV"); }, 60s)) << log_text();
  EXPECT_EQ(read_file(row_of("/B2.WAV")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "B2.WAV"));
  EXPECT_EQ(reads_at(sim::Instrument::kB2, 0), 1);  // resumed, not started over
  EXPECT_EQ(rows().size(), 1u);
}

// The instrument leaves mid-copy, seen by the transfer either between parts
// (its registration ended first) or in its next part read: either way the
// cut copy is pushed as "disconnected" with the reason, and its resume after
// the instrument's return is pushed until "downloaded".
void DownloaderRig::cut_mid_file(bool seenBetweenParts) {
  settings.edit([](Json& s) { s["filters"]["fileTypes"] = Json::array({"wav"}); });
  {
    std::lock_guard lock(latch.mutex);
    latch.holding = true;  // the first part of B2.WAV is read, not yet stored
  }
  start();
  Sender sender([this](std::string text, std::string channel) { pushed.note(text, channel, "/B2.WAV"); });
  sender.minDelay = 0;  // every part's push, so the order is plain
  em.register_listener(EventName::DAV_DOWNLOAD_PROGRESS, [&sender](const EventArgs& args) { sender.send_status(args); });
  dav->set_event_bus(&em);
  // The sender goes with this scope: the downloader stops firing first.
  struct Unhook {
    DownloaderRig& rig;
    ~Unhook() {
      rig.latch.release();
      if (rig.dav) rig.dav->stop();
    }
  } unhook{*this};
  dial();
  ASSERT_TRUE(latch.wait_held()) << log_text();
  dialers.back()->stop();
  // Gone from the registry: its registration's token has tripped.
  if (seenBetweenParts) {
    ASSERT_TRUE(eventually([&] { return manager->rzDevices().empty(); })) << log_text();
  }
  latch.release();
  ASSERT_TRUE(eventually([&] { return pushed.holds("UI disconnected: instrument disconnected"); }, 30s))
      << log_text() << testing::PrintToString(pushed.all());
  EXPECT_TRUE(row_of("/B2.WAV")->is(FileStatus::Disconnected));
  ASSERT_TRUE(eventually([&] { return manager->rzDevices().empty(); }));
  dial();
  ASSERT_TRUE(eventually([&] { return stored("/B2.WAV"); }, 60s)) << log_text();
  ASSERT_TRUE(eventually([&] { return pushed.holds("UI downloaded"); })) << testing::PrintToString(pushed.all());
  EXPECT_EQ(pushed.all(), (std::vector<std::string>{"UI downloading", "UI disconnected: instrument disconnected",
                                                    "UI downloading", "UI downloaded"}));
  EXPECT_EQ(read_file(row_of("/B2.WAV")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "B2.WAV"));
}

TEST_F(DownloaderRig, ACopyCutByItsInstrumentLeavingBetweenPartsIsPushedWithItsReasonAndItsResumeIsFollowed) {
  cut_mid_file(true);
}

TEST_F(DownloaderRig, ACopyCutByItsInstrumentLeavingDuringAPartReadIsPushedWithItsReasonAndItsResumeIsFollowed) {
  cut_mid_file(false);
}

// A transfer that fails for any reason but a lost link is tried again at the
// next pass, though a newer file has moved the worker's starting date past it.
TEST_F(DownloaderRig, AFailedTransferIsRetriedAtTheNextPassAfterNewerFilesWereStored) {
  inst->set_created(sim::Instrument::kB2, sim::DiskStamp{2023, 1, 2, 3, 4, 6});
  std::atomic<int> b2Parts{0};
  beforeAppend = [&](const fs::path& copy) {
    if (copy.filename().string().rfind("B2", 0) == 0 && b2Parts++ == 2) throw std::runtime_error("a part went wrong");
  };
  start();
  dial();
  ASSERT_TRUE(eventually([&] { return stored("/B2.WAV"); }, 60s)) << log_text();
  EXPECT_TRUE(stored("/DIR1/C3.RZL"));
  EXPECT_GE(log.count_containing("with error: a part went wrong"), 1);
  EXPECT_EQ(read_file(row_of("/B2.WAV")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "B2.WAV"));
  EXPECT_EQ(reads_at(sim::Instrument::kB2, 0), 1);  // resumed from its copy, not started over
  // The start date stays at the newest stored file.
  EXPECT_EQ(dav->store().lastAutoFileDownloadedDate(kSerial), std::optional<std::string>("2023-12-24 13:05:08"));
}

// A file the full disk cannot take is skipped for the pass; smaller later
// files still come, and the skipped one follows once there is room.
TEST_F(DownloaderRig, AFullDiskSkipsOneFileAndTheLaterFilesStillCome) {
  inst->set_created(sim::Instrument::kB2, sim::DiskStamp{2023, 1, 2, 3, 4, 6});  // first in the pass
  std::atomic<bool> full{true};
  beforeAppend = [&](const fs::path& copy) {
    if (full && copy.filename().string().rfind("B2", 0) == 0) throw DiskFull();
  };
  start();
  dial();
  ASSERT_TRUE(eventually([&] { return stored("/A1.RZL") && stored("/DIR1/C3.RZL"); }, 60s)) << log_text();
  ASSERT_TRUE(eventually([&] {
    auto r = row_of("/B2.WAV");
    return r && r->is(FileStatus::Skipped);
  }));
  full = false;
  ASSERT_TRUE(eventually([&] { return stored("/B2.WAV"); }, 60s)) << log_text();
  EXPECT_EQ(read_file(row_of("/B2.WAV")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "B2.WAV"));
}

// Switching the age clearing on runs one pass at once, not after the day's
// wait (the rig's is an hour).
TEST_F(DownloaderRig, AChangedAgeSettingRunsAnAgePassAtOnce) {
  start();
  dial();
  ASSERT_TRUE(eventually([&] { return stored("/A1.RZL"); }, 60s)) << log_text();
  const int passes = log.count_containing("Periodic old file check for device: 31415");
  settings.edit([](Json& s) { s["storageClearing"]["date"] = Json{{"value", 0}, {"unit", "days"}, {"enabled", true}}; });
  ASSERT_TRUE(eventually([&] {
    auto r = row_of("/A1.RZL");
    return r && r->is(FileStatus::Deleted);
  })) << log_text();
  EXPECT_GT(log.count_containing("Periodic old file check for device: 31415"), passes);
}

// Closes the gate while the worker's transfer of B2.WAV is between parts:
// its next part waits, a client's HIGH download goes ahead, and reopening
// lets the transfer finish byte-exact.
void DownloaderRig::gate_closed_mid_file(const std::function<void(Json&)>& close, const std::function<bool()>& seen,
                                         const std::function<void(Json&)>& open) {
  settings.edit([](Json& s) { s["filters"]["fileTypes"] = Json::array({"wav"}); });
  {
    std::lock_guard lock(latch.mutex);
    latch.holding = true;  // the worker's first part of B2.WAV stops here
  }
  start();
  dial();
  ASSERT_TRUE(latch.wait_held()) << log_text();
  settings.edit(close);
  ASSERT_TRUE(eventually(seen));
  latch.release();
  const int before = reads_of(sim::Instrument::kB2);
  auto device = manager->rzDevices().front();
  std::string whole;
  TransferOptions high;
  high.prio = Priority::HIGH;
  high.finishedCallback = [&](const std::string& bytes) { whole = bytes; };
  dav->downloadByPath("/A1.RZL", kSerial, *device->connection(), high);
  EXPECT_EQ(whole, *inst->file_content(sim::Instrument::kWorkingFolder, "A1.RZL"));
  EXPECT_EQ(reads_of(sim::Instrument::kB2), before);
  EXPECT_TRUE(row_of("/B2.WAV")->is(FileStatus::Downloading));
  settings.edit(open);
  ASSERT_TRUE(eventually([&] { return stored("/B2.WAV"); }, 60s)) << log_text();
  EXPECT_EQ(read_file(row_of("/B2.WAV")->davPath), *inst->file_content(sim::Instrument::kWorkingFolder, "B2.WAV"));
}

TEST_F(DownloaderRig, EnabledOffStopsAtThePartEdgeWhileAHighDownloadOvertakes) {
  gate_closed_mid_file([](Json& s) { s["enabled"] = false; }, [&] { return !gate->is_enabled(); },
                       [](Json& s) { s["enabled"] = true; });
}

TEST_F(DownloaderRig, PausedSerialStopsAtThePartEdgeWhileAHighDownloadOvertakes) {
  gate_closed_mid_file([](Json& s) { s["filters"]["devices"] = Json::array({kSerial}); },
                       [&] { return gate->fileFilter()["devices"] == Json::array({kSerial}); },
                       [](Json& s) { s["filters"]["devices"] = Json::array(); });
}

// Threads of this test process.
std::size_t process_threads() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(DownloaderRig, WorkersWaitingForTheSettingsEndWithTheirInstruments) {
  settings.edit([](Json& s) { s["enabled"] = false; });
  start();
  const std::size_t baseline = process_threads();
  // Distinct serials one after the other, each gone before the next comes.
  for (int i = 0; i < 6; ++i) {
    const std::string serial = "5510" + std::to_string(i);
    SCOPED_TRACE(serial);
    auto other = std::make_shared<sim::Instrument>(polled_config(serial));
    auto dialer = std::make_unique<sim::TcpDialer>(other, port);
    ASSERT_TRUE(eventually([&] { return dav->registered_count() == 1 && dav->age_schedule_count() == 1; }))
        << log_text();
    // Listed once; the worker then waits for the settings.
    ASSERT_TRUE(eventually([&] { return dav->devFilesOf(serial).has_value(); }));
    dialer->stop();
    ASSERT_TRUE(eventually([&] { return dav->registered_count() == 0 && dav->age_schedule_count() == 0; }))
        << log_text();
  }
  // The polling threads, the workers and the storage-age thread are all gone,
  // the last worker too, with no newcomer to clear it away.
  EXPECT_TRUE(eventually([&] { return process_threads() <= baseline; })) << process_threads() << " > " << baseline;
  EXPECT_TRUE(eventually([&] { return dav->worker_count() == 0; })) << dav->worker_count();
  EXPECT_TRUE(eventually([&] { return !dav->age_thread_held(); }));
  // Nothing of the departed instruments stays behind: no reload event, no folder tree.
  EXPECT_EQ(gate->reloadEventCount(), 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(FolderParser::lastParseResult("5510" + std::to_string(i)), nullptr) << i;
  EXPECT_FALSE(log.contains("Auto downloader thread for device")) << log_text();
  EXPECT_FALSE(log.contains("Device disconnected during auto download")) << log_text();
}

TEST_F(DownloaderRig, ATransferWaitingBetweenPartsEndsWithItsInstrument) {
  settings.edit([](Json& s) { s["filters"]["fileTypes"] = Json::array({"wav"}); });
  {
    std::lock_guard lock(latch.mutex);
    latch.holding = true;  // the worker's first part of B2.WAV stops here
  }
  start();
  const std::size_t baseline = process_threads();
  dial();
  ASSERT_TRUE(latch.wait_held()) << log_text();
  settings.edit([](Json& s) { s["enabled"] = false; });
  ASSERT_TRUE(eventually([&] { return !gate->is_enabled(); }));
  latch.release();  // the next part waits for the settings
  const int reads = reads_of(sim::Instrument::kB2);
  dialers.back()->stop();
  ASSERT_TRUE(eventually([&] { return dav->registered_count() == 0 && dav->age_schedule_count() == 0; }))
      << log_text();
  EXPECT_TRUE(eventually([&] { return process_threads() <= baseline; })) << process_threads() << " > " << baseline;
  EXPECT_TRUE(eventually([&] { return dav->worker_count() == 0; })) << dav->worker_count();
  EXPECT_EQ(reads_of(sim::Instrument::kB2), reads);
  EXPECT_FALSE(stored("/B2.WAV"));
  // The part sizes keep nothing of it: forgotten after its last timed part.
  const auto notes = steps->notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.front(), std::string("part ") + kSerial);
  EXPECT_EQ(notes.back(), std::string("forget ") + kSerial);
}

}  // namespace
}  // namespace quillon::test
