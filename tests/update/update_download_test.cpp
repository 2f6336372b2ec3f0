// The update downloader against a loopback HTTPS endpoint: a download with
// its start and end events, archives that try to leave the update folder or
// claim more than they may, cut downloads (each refusal leaves nothing and
// names its reason), the folder replaced whole, the state restored at
// start-up; the archive reader's own checks and limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <random>

#include "support/CaptureLog.h"
#include "support/PrivateMount.h"
#include "update/UpdateTestServer.h"
#include "update/updateDownloader.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::Route;
using test::TempDir;
using test::ZipBuilder;

// The process logger of this program, so a failure's reason can be read.
test::CaptureLog& captured_log() {
  static test::CaptureLog log;
  return log;
}
const bool log_captured = use_process_logger(&captured_log());

// Bytes that deflate cannot shrink, the same for every run.
std::string incompressible(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}


// The payloads of DOWNLOAD_START and DOWNLOAD_FINISH, in arrival order.
class DownloadEvents {
 public:
  explicit DownloadEvents(EventManager& em) {
    for (EventName event : {EventName::DOWNLOAD_START, EventName::DOWNLOAD_FINISH}) {
      em.register_listener(event, [this, event](const EventArgs& args) {
        std::lock_guard lock(mutex_);
        seen_.push_back(std::string(event == EventName::DOWNLOAD_START ? "start " : "finish ") +
                        to_reply_text(*args.arg<Json>(0)));
        changed_.notify_all();
      });
    }
  }
  // Waits (a safety net of 30 s) for the n-th event.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

const std::string kStart = R"(start {"Request": "downloadUpdate", "Response": {"status": "downloading"}})";
const std::string kDone = R"(finish {"Request": "downloadUpdate", "Response": {"status": "downloaded"}})";
const std::string kFailed = R"(finish {"Request": "downloadUpdate", "Response": {"status": "failed"}})";

class UpdateDownloadTest : public ::testing::Test, public test::LoopbackEndpoint {
 protected:
  UpdateDownloadTest() {
    offer("1.5.0");
  }
  void offer(const std::string& version, const std::string& path = "/quillon-x64.zip") {
    Json manifest = {{"version", version},
                     {"platforms", {{"linux", {{"x64", {{"url", server.url(path)}, {"updaterHash", "00"}}}}}}}};
    server.set("/update.json", to_reply_text(manifest));
  }
  std::unique_ptr<updateDownloader> make() {
    return std::make_unique<updateDownloader>(em_, settings, std::make_shared<ManifestCache>());
  }
  // The temp folder's entries that are not the update folder or in it.
  std::vector<std::string> outside_folder() const {
    std::vector<std::string> names;
    for (const std::string& name : tree()) {
      if (name != "update" && name.rfind("update/", 0) != 0) names.push_back(name);
    }
    return names;
  }
  // Everything under the temp folder, so writes outside the update folder show.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      names.push_back(fs::relative(e.path(), dir.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs one download of whatever the server offers and waits for its end.
  std::string download_once(updateDownloader& downloader) {
    const std::size_t seen = events_.wait(0).size();
    downloader.download();
    return events_.wait(seen + 2).back();
  }
  // A finished download of an earlier archive: the folder a refusal must keep.
  void earlier_download() {
    server.set("/quillon-x64.zip", ZipBuilder().file("updater", "earlier").file("old-only.txt", "old").bytes());
    ASSERT_EQ(download_once(*make()), kDone);
  }

  EventManager em_;
  DownloadEvents events_{em_};
};

TEST_F(UpdateDownloadTest, DownloadsUnpacksAndRecordsTheOfferedVersion) {
  server.set("/quillon-x64.zip", ZipBuilder()
                                     .file("updater", "#!/bin/sh\nexit 0\n")
                                     .file("bin/quillon", incompressible(100000))
                                     .add({"notes.txt", "stored", 0100644, false})
                                     .bytes());
  auto downloader = make();
  EXPECT_EQ(downloader->dwnlStatus(), DownloadState::unknown);
  EXPECT_EQ(downloader->download(), DownloadState::downloading);
  EXPECT_EQ(events_.wait(2), (std::vector<std::string>{kStart, kDone}));
  EXPECT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
  EXPECT_EQ(downloader->downloadedVersion(), "1.5.0");
  const fs::path folder = settings.update_path;
  EXPECT_EQ(test::read_file(folder / "version"), "1.5.0");
  EXPECT_EQ(test::read_file(folder / "bin/quillon"), incompressible(100000));
  EXPECT_EQ(test::read_file(folder / "notes.txt"), "stored");
  EXPECT_TRUE(fs::exists(folder / "update.zip"));
  struct stat info{};
  ASSERT_EQ(::stat((folder / "updater").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // Unforced, the newest is already there; forced, it runs again.
  EXPECT_EQ(downloader->download(false), DownloadState::downloaded);
  EXPECT_EQ(server.requests("/quillon-x64.zip"), 1);
  EXPECT_EQ(downloader->download(), DownloadState::downloading);
  EXPECT_EQ(events_.wait(4).size(), 4u);
  EXPECT_EQ(server.requests("/quillon-x64.zip"), 2);

  // A new downloader finds the newest version recorded.
  downloader.reset();
  EXPECT_EQ(make()->dwnlStatus(), DownloadState::downloaded);
  // Nothing of the downloads is left beside the folder.
  for (const std::string& name : tree()) EXPECT_EQ(name.find("staging"), std::string::npos) << name;
}

TEST_F(UpdateDownloadTest, ASuccessfulDownloadReplacesTheFolderWhole) {
  earlier_download();
  const fs::path folder = settings.update_path;
  ASSERT_EQ(test::read_file(folder / "old-only.txt"), "old");
  test::write_file(folder / "left-by-hand", "x");
  const std::vector<std::string> outside_before = outside_folder();

  server.set("/quillon-x64.zip", ZipBuilder().file("updater", "new").file("bin/quillon", "program").bytes());
  EXPECT_EQ(download_once(*make()), kDone);
  std::vector<std::string> expected = {"update",           "update/bin", "update/bin/quillon", "update/update.zip",
                                       "update/updater", "update/version"};
  std::vector<std::string> now;
  for (const std::string& name : tree()) {
    if (name.rfind("update", 0) == 0) now.push_back(name);
  }
  EXPECT_EQ(now, expected);
  EXPECT_EQ(outside_folder(), outside_before);
  EXPECT_EQ(test::read_file(folder / "updater"), "new");
  EXPECT_EQ(test::read_file(folder / "update.zip"), ZipBuilder().file("updater", "new").file("bin/quillon", "program").bytes());
}

TEST_F(UpdateDownloadTest, StagingLeftByAKilledProcessIsRemovedAtStart) {
  const fs::path leftover = settings.update_path.parent_path() / ".update.staging-Ab12Cd";
  fs::create_directories(leftover / "unpacked");
  test::write_file(leftover / "update.zip", std::string(1000, 'z'));
  const fs::path unrelated = settings.update_path.parent_path() / ".update-notes";
  test::write_file(unrelated, "kept");
  auto downloader = make();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(test::read_file(unrelated), "kept");
}

// Each refusal fails the download with its reason and leaves the update
// folder exactly as the earlier download made it, with nothing beside it.
TEST_F(UpdateDownloadTest, RefusedArchivesLeaveNothingBehind) {
  // A small cap on the members' sum, so a bomb that claims its true size meets it.
  settings.unpack_limits.max_total_bytes = 16 << 20;
  earlier_download();
  struct Case {
    const char* what;
    Route route;
    const char* reason;
  };
  // A member that inflates past the size its headers claim, over several chunks.
  const std::string real = incompressible(1 << 20);
  const std::string zeros(64 << 20, '\0');
  const std::string bomb = ZipBuilder().file("updater", "u").file("zeros", zeros).bytes();
  const std::string whole = ZipBuilder().file("updater", "u").file("big", incompressible(1 << 20)).bytes();
  const Case cases[] = {
      {"a file, then a folder of its name",
       {200, ZipBuilder().file("updater", "u").file("a", "file").file("a/b", "inside").bytes(), {}, {}},
       "\"a\" is also a file in the archive"},
      {"a folder, then a file of its name",
       {200, ZipBuilder().file("updater", "u").file("a/b", "inside").file("a", "file").bytes(), {}, {}},
       "it is also a folder in the archive"},
      {"a bomb of 64 MiB of zeros past the 16 MiB cap", {200, bomb, {}, {}}, "more than 16777216 bytes in all"},
      {"inflates past its header",
       {200, ZipBuilder().file("updater", "u").file("big", real).claim_size(600 << 10).bytes(), {}, {}},
       "larger than declared"},
      {"a parent step after good members",
       {200, ZipBuilder().file("updater", "u").file("bin/x", "x").file("bin/../../x", "x").bytes(), {}, {}},
       "path step \"..\""},
      {"cut after half of its announced length", {200, whole, {}, whole.size() / 2}, "bytes remaining to read"},
      {"an error page", {404, "<html>not here</html>", {}, {}}, "not a ZIP archive"},
  };
  ASSERT_LT(bomb.size(), std::size_t{100} << 10);  // more than 640 to 1
  const std::vector<std::string> before = tree();
  for (const auto& c : cases) {
    server.set("/quillon-x64.zip", c.route);
    auto downloader = make();
    captured_log().clear();
    EXPECT_EQ(download_once(*downloader), kFailed) << c.what;
    EXPECT_TRUE(captured_log().contains(c.reason)) << c.what << ":\n" << captured_log().all();
    EXPECT_EQ(tree(), before) << c.what;
    EXPECT_EQ(test::read_file(settings.update_path / "updater"), "earlier") << c.what;
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed) << c.what;
    EXPECT_TRUE(downloader->holdsDownload()) << c.what;
  }
}

// On a disk of 2 MiB: an archive whose announced length does not fit is
// refused before its first byte is written, one that fits but whose members
// would not (or not with the margin kept free) is refused before the first
// member (each leaves nothing), and one where all fits unpacks.
TEST_F(UpdateDownloadTest, ArchivesTheDiskCannotHoldAreRefusedFirst) {
  struct Case {
    const char* what;
    std::string member;
    std::uint64_t keep_free;
    const char* reason;
  };
  const Case cases[] = {
      {"the download does not fit", incompressible(3 << 20), 0, "does not fit in the"},
      {"the members do not fit beside the download", incompressible(1200 << 10), 0, "to unpack"},
      {"a bomb of 64 MiB of zeros that claims its true size", std::string(64 << 20, '\0'), 0, "to unpack"},
      {"the members fit, the margin does not", incompressible(300 << 10), 1536 << 10, "1572864 to stay free"},
      {"all fits", incompressible(300 << 10), 256 << 10, nullptr},
  };
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  settings.update_path = disk / "update";
  for (const auto& c : cases) {
    settings.unpack_limits.keep_free_bytes = c.keep_free;
    server.set("/quillon-x64.zip", ZipBuilder().add({"big", c.member, 0100644, c.member[0] == '\0'}).bytes());
    const std::string why = test::run_with_small_disk(disk, 2 << 20, [&] {
      auto downloader = make();
      const std::vector<std::string> before = tree();
      captured_log().clear();
      if (!c.reason) {
        EXPECT_EQ(download_once(*downloader), kDone) << c.what << ":\n" << captured_log().all();
        return;
      }
      EXPECT_EQ(download_once(*downloader), kFailed) << c.what;
      EXPECT_TRUE(captured_log().contains(c.reason)) << c.what << ":\n" << captured_log().all();
      EXPECT_EQ(tree(), before) << c.what;
    });
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

TEST_F(UpdateDownloadTest, ArchivesThatLeaveTheFolderAreRefusedWhole) {
  struct Case {
    const char* what;
    ZipBuilder::Member bad;
  };
  const Case cases[] = {
      {"parent step", {"../outside.txt", "x"}},
      {"nested parent step", {"bin/../../outside.txt", "x"}},
      {"absolute path", {"/tmp/quillon-outside.txt", "x"}},
      {"drive letter", {"C:/outside.txt", "x"}},
      {"backslash", {"..\\outside.txt", "x"}},
      {"symbolic link", {"link", "/etc", 0120777}},
      {"character device", {"tty", "", 0020644}},
      {"block device", {"disk", "", 0060644}},
      {"socket", {"socket", "", 0140644}},
  };
  for (const auto& c : cases) {
    server.set("/quillon-x64.zip", ZipBuilder().file("updater", "fine").add(c.bad).file("after", "y").bytes());
    auto downloader = make();
    const std::vector<std::string> before = tree();
    const std::size_t seen = events_.wait(0).size();
    downloader->download();
    EXPECT_EQ(events_.wait(seen + 2).back(), kFailed) << c.what;
    EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed) << c.what;
    EXPECT_EQ(downloader->downloadedVersion(), "") << c.what;
    EXPECT_EQ(tree(), before) << c.what;  // not even the archive
    EXPECT_FALSE(fs::exists("/tmp/quillon-outside.txt"));
  }
}

// The archive unpacks into a new folder, so a link planted in the old one
// leads nowhere: it goes with the old folder, its target untouched.
TEST_F(UpdateDownloadTest, ExistingLinkInTheFolderIsNotFollowed) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(settings.update_path);
  fs::create_directory_symlink(elsewhere, settings.update_path / "bin");
  server.set("/quillon-x64.zip", ZipBuilder().file("bin/quillon", "new").bytes());
  auto downloader = make();
  downloader->download();
  EXPECT_EQ(events_.wait(2).back(), kDone);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::is_symlink(settings.update_path / "bin"));
  EXPECT_EQ(test::read_file(settings.update_path / "bin/quillon"), "new");
}

TEST_F(UpdateDownloadTest, DamagedOrOversizedArchivesFail) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t cap;
  };
  std::string damaged = ZipBuilder().file("updater", incompressible(5000)).bytes();
  damaged[40] = static_cast<char>(damaged[40] ^ 0x55);
  const Case cases[] = {
      {"an error page", "<html>404</html>", 1 << 20},
      {"damaged member", damaged, 1 << 20},
      {"larger than the cap", ZipBuilder().add({"big", std::string(300000, 'b'), 0100644, false}).bytes(), 100000},
  };
  fs::create_directories(settings.update_path);
  const std::vector<std::string> before = tree();
  for (const auto& c : cases) {
    settings.archive_limits.max_bytes = c.cap;
    server.set("/quillon-x64.zip", c.body);
    auto downloader = make();
    const std::size_t seen = events_.wait(0).size();
    downloader->download();
    EXPECT_EQ(events_.wait(seen + 2).back(), kFailed) << c.what;
    EXPECT_EQ(tree(), before) << c.what;
    EXPECT_FALSE(fs::exists(settings.update_path / "updater")) << c.what;
    EXPECT_FALSE(fs::exists(settings.update_path / "version")) << c.what;
  }
}

TEST_F(UpdateDownloadTest, NoLinkOrServerGoneFailsTheDownload) {
  server.set("/update.json", R"({"version": "1.5.0", "platforms": {"linux": {"x64": {}}}})");
  auto downloader = make();
  downloader->download();
  EXPECT_EQ(events_.wait(2).back(), kFailed);
  EXPECT_FALSE(downloader->updateZipLink());

  offer("1.5.0");
  auto second = make();
  server.stop();
  second->download();
  EXPECT_EQ(events_.wait(4).back(), kFailed);
}

TEST_F(UpdateDownloadTest, StartUpRestoresTheRecordedState) {
  struct Case {
    const char* what;
    std::optional<std::string> recorded;  // the "version" file
    DownloadState state;
    bool folder_kept;
    bool holds;  // an unpacked download newer than the running program is there
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, DownloadState::unknown, true, false},
      {"the offered version", "1.5.0", DownloadState::downloaded, true, true},
      {"the running version (installed)", "1.4.0", DownloadState::unknown, false, false},
      {"older than offered, newer than running", "1.4.5", DownloadState::unknown, true, true},
      {"with a line break", "1.5.0\n", DownloadState::unknown, true, true},
      {"empty", "", DownloadState::failed, true, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(settings.update_path);
    fs::create_directories(settings.update_path / "sub");
    test::write_file(settings.update_path / "sub/file", "kept?");
    if (c.recorded) test::write_file(settings.update_path / "version", *c.recorded);
    auto downloader = make();
    EXPECT_EQ(downloader->dwnlStatus(), c.state) << c.what;
    EXPECT_EQ(fs::exists(settings.update_path / "sub/file"), c.folder_kept) << c.what;
    EXPECT_EQ(downloader->holdsDownload(), c.holds) << c.what;
    if (c.state != DownloadState::failed) {
      EXPECT_EQ(downloader->downloadedVersion(), c.recorded.value_or("")) << c.what;
    }
  }
}

TEST_F(UpdateDownloadTest, ClearingRemovesLinksButNotTheirTargets) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  test::write_file(elsewhere / "precious", "keep");
  fs::create_directories(settings.update_path);
  fs::create_directory_symlink(elsewhere, settings.update_path / "link");
  test::write_file(settings.update_path / "version", "1.4.0");
  auto downloader = make();
  EXPECT_TRUE(fs::is_empty(settings.update_path));
  EXPECT_EQ(test::read_file(elsewhere / "precious"), "keep");
}

TEST_F(UpdateDownloadTest, MissingFolderRefusesTheDownload) {
  auto downloader = make();
  fs::remove_all(settings.update_path);
  try {
    downloader->download();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "download path does not exist");
  }
  EXPECT_EQ(downloader->dwnlStatus(), DownloadState::unknown);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// The archive as a file beside the folder it unpacks into, "out".
void extract_bytes(const TempDir& dir, const std::string& archive, const ZipLimits& limits = {}) {
  test::write_file(dir / "archive.zip", archive);
  extract_zip(dir / "archive.zip", dir / "out", limits);
}

TEST(ZipExtract, LimitsRefuseTheArchiveBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    ZipLimits limits;
  };
  const Case cases[] = {
      {"too many members", {2, 1 << 20, 1 << 20, 0}},
      {"a member too large", {10, 1500, 1 << 20, 0}},
      {"too much in all", {10, 1 << 20, 3999, 0}},
      {"a margin no disk keeps free", {10, 1 << 20, 1 << 20, std::uint64_t{1} << 60}},
  };
  const std::string archive =
      ZipBuilder().file("a", std::string(1000, 'a')).file("b", std::string(1000, 'b')).file("c", std::string(2000, 'c')).bytes();
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_THROW(extract_bytes(dir, archive, c.limits), std::runtime_error) << c.what;
    EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
  }
  TempDir dir;
  extract_bytes(dir, archive, ZipLimits{3, 2000, 4000, 0});
  EXPECT_EQ(test::read_file(dir / "out/c"), std::string(2000, 'c'));
}

// Members whose declared size the packed bytes cannot give: refused at once,
// before any memory follows the claim; a true size of the same order unpacks.
TEST(ZipExtract, DeclaredSizesThePackedBytesCannotGiveAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::string content;
    std::uint32_t declared;
    const char* reason;
  };
  const Case cases[] = {
      // The fuzzer's find: 112 bytes in all, one member that claims 1 GiB.
      {"1 GiB from two packed bytes", "", std::uint32_t{1} << 30, "declared size cannot come from its packed size"},
      {"claims more than it holds", std::string(5000, 'x'), 6000, "smaller than declared"},
      {"holds more than it claims", std::string(5000, 'x'), 4000, "larger than declared"},
  };
  const ZipLimits loose{10, std::uint64_t{1} << 30, std::uint64_t{4} << 30, 0};  // only the members' own checks
  for (const auto& c : cases) {
    const std::string archive = ZipBuilder().file("update", c.content).claim_size(c.declared).bytes();
    if (c.declared == std::uint32_t{1} << 30) {
      EXPECT_EQ(archive.size(), 112u);
    }
    TempDir dir;
    try {
      extract_bytes(dir, archive, loose);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
  }
  // Zeros pack close to deflate's largest ratio: a member that claims its
  // true size is bounded by the cap on the sum, not by its ratio. Past a
  // small cap it is refused before a byte is written; under the default
  // limits it unpacks whole.
  const std::string zeros(8 << 20, '\0');
  const std::string packed = ZipBuilder().file("zeros", zeros).bytes();
  ASSERT_LT(packed.size() * 1000, zeros.size());
  TempDir refused;
  try {
    extract_bytes(refused, packed, ZipLimits{10, std::uint64_t{1} << 30, 4 << 20, 0});
    ADD_FAILURE() << "a bomb past the cap accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("more than 4194304 bytes in all"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(refused / "out"));
  TempDir dir;
  extract_bytes(dir, packed);
  EXPECT_EQ(fs::file_size(dir / "out/zeros"), zeros.size());
  EXPECT_EQ(test::read_file(dir / "out/zeros"), zeros);
}

// Names and kinds that exist in archives in the wild, and the ones that
// must refuse the archive before the first byte is written.
TEST(ZipExtract, NamesAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool accepted;
  };
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  deep += "f";
  const Case cases[] = {
      {"plain files and folders", {"updater", "bin/", "bin/quillon", "assets/static/app.js"}, true},
      {"a folder entry after its files", {"bin/quillon", "bin/"}, true},
      {"the same file twice (the later wins)", {"updater", "updater"}, true},
      {"a file, then a folder of its name", {"a", "a/b"}, false},
      {"a folder, then a file of its name", {"a/b", "a"}, false},
      {"a folder entry over a file", {"a", "a/"}, false},
      {"an empty step", {"bin//quillon"}, false},
      {"a dot step", {"./updater"}, false},
      {"a parent step", {"bin/../updater"}, false},
      {"absolute", {"/updater"}, false},
      {"drive letter", {"C:updater"}, false},
      {"backslash", {"bin\\updater"}, false},
      {"a control character", {"up\ndater"}, false},
      {"too deep", {deep}, false},
      {"too long", {std::string(1100, 'n')}, false},
  };
  for (const auto& c : cases) {
    ZipBuilder zip;
    for (const std::string& name : c.names) {
      zip.add({name, name.back() == '/' ? "" : "x", name.back() == '/' ? 040755u : 0100644u, false});
    }
    TempDir dir;
    try {
      extract_bytes(dir, zip.bytes());
      EXPECT_TRUE(c.accepted) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.accepted) << c.what << ": " << e.what();
      EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
    }
  }
}

}  // namespace
}  // namespace quillon
