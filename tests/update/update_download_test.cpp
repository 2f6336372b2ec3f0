// The update downloader against a loopback HTTPS endpoint: a download with
// its start and end events, archives that try to leave the update folder,
// the state restored at start-up, and the bounds on the archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>

#include "update/UpdateTestServer.h"
#include "update/updateDownloader.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::Route;
using test::TempDir;
using test::ZipBuilder;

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
  // Everything under the temp folder, so writes outside the update folder show.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      names.push_back(fs::relative(e.path(), dir.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  EventManager em_;
  DownloadEvents events_{em_};
};

TEST_F(UpdateDownloadTest, DownloadsUnpacksAndRecordsTheOfferedVersion) {
  server.set("/quillon-x64.zip", ZipBuilder()
                                     .file("updater", "#!/bin/sh\nexit 0\n")
                                     .file("bin/quillon", std::string(100000, 'q'))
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
  EXPECT_EQ(test::read_file(folder / "bin/quillon"), std::string(100000, 'q'));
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
      {"special file", {"fifo", "", 0010644}},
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
    std::vector<std::string> expected = before;
    expected.push_back("update/update.zip");  // the archive as received, never a member of it
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(), expected) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/quillon-outside.txt"));
    fs::remove(settings.update_path / "update.zip");
  }
}

TEST_F(UpdateDownloadTest, ExistingLinkInTheFolderIsNotFollowed) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(settings.update_path);
  fs::create_directory_symlink(elsewhere, settings.update_path / "bin");
  server.set("/quillon-x64.zip", ZipBuilder().file("bin/quillon", "new").bytes());
  auto downloader = make();
  downloader->download();
  EXPECT_EQ(events_.wait(2).back(), kFailed);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(UpdateDownloadTest, DamagedOrOversizedArchivesFail) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t cap;
  };
  std::string damaged = ZipBuilder().file("updater", std::string(5000, 'u')).bytes();
  damaged[40] = static_cast<char>(damaged[40] ^ 0x55);
  const Case cases[] = {
      {"an error page", "<html>404</html>", 1 << 20},
      {"damaged member", damaged, 1 << 20},
      {"larger than the cap", ZipBuilder().add({"big", std::string(300000, 'b'), 0100644, false}).bytes(), 100000},
  };
  for (const auto& c : cases) {
    settings.archive_limits.max_bytes = c.cap;
    server.set("/quillon-x64.zip", c.body);
    auto downloader = make();
    const std::size_t seen = events_.wait(0).size();
    downloader->download();
    EXPECT_EQ(events_.wait(seen + 2).back(), kFailed) << c.what;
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
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, DownloadState::unknown, true},
      {"the offered version", "1.5.0", DownloadState::downloaded, true},
      {"the running version (installed)", "1.4.0", DownloadState::unknown, false},
      {"older than offered, newer than running", "1.4.5", DownloadState::unknown, true},
      {"with a line break", "1.5.0\n", DownloadState::unknown, true},
      {"empty", "", DownloadState::failed, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(settings.update_path);
    fs::create_directories(settings.update_path / "sub");
    test::write_file(settings.update_path / "sub/file", "kept?");
    if (c.recorded) test::write_file(settings.update_path / "version", *c.recorded);
    auto downloader = make();
    EXPECT_EQ(downloader->dwnlStatus(), c.state) << c.what;
    EXPECT_EQ(fs::exists(settings.update_path / "sub/file"), c.folder_kept) << c.what;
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

TEST(ZipExtract, LimitsRefuseTheArchiveBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    ZipLimits limits;
  };
  const Case cases[] = {
      {"too many members", {2, 1 << 20, 1 << 20}},
      {"a member too large", {10, 1500, 1 << 20}},
      {"too much in all", {10, 1 << 20, 2500}},
  };
  const std::string archive =
      ZipBuilder().file("a", std::string(1000, 'a')).file("b", std::string(1000, 'b')).file("c", std::string(2000, 'c')).bytes();
  for (const auto& c : cases) {
    TempDir dir;
    EXPECT_THROW(extract_zip(archive, dir.path(), c.limits), std::runtime_error) << c.what;
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.what;
  }
  TempDir dir;
  extract_zip(archive, dir.path(), ZipLimits{3, 2000, 4000});
  EXPECT_EQ(test::read_file(dir / "c"), std::string(2000, 'c'));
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
  for (const auto& c : cases) {
    const std::string archive = ZipBuilder().file("update", c.content).claim_size(c.declared).bytes();
    if (c.declared == std::uint32_t{1} << 30) {
      EXPECT_EQ(archive.size(), 112u);
    }
    TempDir dir;
    try {
      extract_zip(archive, dir.path());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.what;
  }
  // Zeros pack close to deflate's largest ratio and still unpack whole.
  TempDir dir;
  const std::string zeros(8 << 20, '\0');
  extract_zip(ZipBuilder().file("zeros", zeros).bytes(), dir.path());
  EXPECT_EQ(fs::file_size(dir / "zeros"), zeros.size());
  EXPECT_EQ(test::read_file(dir / "zeros"), zeros);
}

}  // namespace
}  // namespace quillon
