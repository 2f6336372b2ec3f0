// The version and self-update actions through the dispatcher, with the
// endpoint on a loopback HTTPS server: the update summary, the download
// start, and the installation, whose test updater proves how it was started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>

#include "UserInterface/InterpretInterface.h"
#include "UserInterface/request_test_support.h"
#include "host/Sha256.h"
#include "update/UpdateActions.h"
#include "update/UpdateTestServer.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Callers get this text for failed commands, whatever went wrong. The specific reason has to be
// looked for in the log, as the table of refused installations does.
const char* kGeneric = "An unhandled error occurred during execution. Please try again!";

using test::eventually;

// The endpoint is a base class, so its folder, settings and server exist before the constructor
// below uses them and outlive the members declared here. A test first arranges the server,
// settings and install services, then calls build(), then run(). Whoever changes the settings
// later has to build again.
class UpdateActionsTest : public ::testing::Test, public test::LoopbackEndpoint {
 public:
  UpdateActionsTest() {
    fs::create_directories(dir / "tools");
    install.launch.as_root = true;
    // The search is confined to a folder of the test's own, so an elevation tool installed on the
    // machine cannot change the outcome.
    install.launch.search_path = {dir / "tools"};
    install.launch.update_log = settings.update_log;
    install.install_target = [] { return fs::read_symlink("/proc/self/exe").parent_path(); };
    install.exit_delay = std::chrono::milliseconds(50);
    // The exit request is merely counted, since a real one would end the test program. The counter
    // rises on the thread that start_thread launches, after the shortened delay.
    install.request_exit = [this] { ++exits; };
    install.start_thread = [this](std::function<void()> body) { timers.emplace_back(std::move(body)); };
    em.register_listener(EventName::UPDATE_START, [this](const EventArgs& args) {
      // The test thread reads the list while the event may come from another one, so both sides
      // take the mutex. The payload is stored as text and parsed by the test.
      std::lock_guard lock(mutex);
      update_start.push_back(*args.arg<std::string>(0));
    });
  }
  ~UpdateActionsTest() override {
    // The threads call request_exit, which touches the counter, so they have to end before the
    // members go. A std::thread destroyed while still joinable would also terminate the program.
    for (auto& t : timers) t.join();
  }

  // The downloader comes first because the action table is built around a reference to it. Both
  // get the same manifest cache, so an entry that a test stores there is seen by the check and the
  // download alike.
  void build() {
    downloader = std::make_unique<updateDownloader>(em, settings, cache);
    dispatcher = std::make_unique<InterpretInterface>(
        [this] {
          std::vector<ActionPtr> table;
          UpdateActionServices services(em, *downloader);
          // The part after the line break belongs to the text that "getVersion" must return
          // unchanged. Whether a download is newer is decided by settings.running_version, which
          // is set separately.
          services.version = "1.4.0\n.abc";
          services.settings = settings;
          services.cache = cache;
          services.install = install;
          add_update_actions(table, services);
          return table;
        },
        &tokens);
  }
  // The address decides what a caller without a token may do: the default loopback address is let
  // through, while a test can pass another to be refused.
  Json run(const std::string& command, const std::string& ip = "127.0.0.1") {
    Request request(Json{{"Request", command}}, ip);
    dispatcher->interpret_Request(request);
    return Json::parse(request.get_response_to_send());
  }
  void offer(const std::string& version, const Json& hash) {
    Json entry = {{"url", server.url("/quillon.zip")}};
    // A null hash leaves the key out altogether, which is how the "no digest" case is made. It
    // does not send a JSON null.
    if (!hash.is_null()) entry["updaterHash"] = hash;
    server.set("/update.json", to_reply_text(Json{{"version", version}, {"platforms", {{"linux", {{"x64", entry}}}}}}));
    server.set("/criticalVersions.txt", "");
  }
  // A test updater that writes the arguments it got, one a line.
  std::string place_updater() {
    // The arguments go to a ".part" file that is then renamed, so once the marker exists its
    // content is complete and a test may read it at once. The echo comes after the rename, so the
    // update log can lag behind the marker and has to be waited for.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + ".part'\nmv '" +
                               marker().string() + ".part' '" + marker().string() + "'\necho updater ran\n";
    fs::create_directories(settings.update_path);
    test::write_file(settings.update_path / "updater", script);
    fs::permissions(settings.update_path / "updater", fs::perms(0755));
    // The digest is taken from the very bytes written, so offer("1.5.0", place_updater()) gives a
    // manifest that matches the file on disk.
    return sha256_hex(script);
  }
  void place_tool(const std::string& name) {
    const fs::path tool = dir / "tools" / name;
    test::write_file(tool, "#!/bin/sh\necho \"" + name + " $*\"\nexec \"$@\"\n");
    fs::permissions(tool, fs::perms(0755));
  }
  // The marker lies outside the update folder, so emptying that folder between cases does not
  // remove it.
  fs::path marker() const { return dir / "updater-ran"; }
  std::string target() const { return fs::read_symlink("/proc/self/exe").parent_path().string(); }
  std::vector<std::string> update_starts() {
    std::lock_guard lock(mutex);
    return update_start;
  }

  test::RequestEnvironment env;
  InstallServices install;
  std::shared_ptr<ManifestCache> cache = std::make_shared<ManifestCache>();
  EventManager em;
  TokenManager tokens;
  std::unique_ptr<updateDownloader> downloader;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::atomic<int> exits{0};
  // An entry here means that an exit was scheduled, so an empty list shows that a refused
  // installation left the program running.
  std::vector<std::thread> timers;
  std::mutex mutex;
  std::vector<std::string> update_start;
};

TEST_F(UpdateActionsTest, VersionIsTheRunningTextForAnyCaller) {
  build();
  Json reply = run("getVersion", "203.0.113.9");
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"], (Json{{"version", "1.4.0\n.abc"}}));
}

TEST_F(UpdateActionsTest, CheckUpdateReportsTheOfferAndWhetherItIsDownloaded) {
  offer("1.5.0", "00");
  server.set("/quillon.zip", test::ZipBuilder().file("updater", "u").bytes());
  build();
  Json reply = run("checkUpdate");
  // Comparing the text instead of the JSON value also fixes the order of the keys. The date and
  // changelog are the defaults, because the offer carries neither.
  EXPECT_EQ(to_reply_text(reply["Response"]),
            R"({"available": true, "date": "2000-01-01", "changelog": "---", "version": "1.5.0", "critical": false, )"
            R"("downloaded": false})");
  EXPECT_EQ(run("downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  // The reply "downloading" comes before the work is done, so the next check has to wait. The
  // digest "00" does not stop a download; it is compared when installing.
  ASSERT_TRUE(downloader->wait_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(run("checkUpdate")["Response"]["downloaded"], true);

  // A hotspot caller without a token is refused before the endpoint is asked.
  const int asked = server.requests("/update.json");
  EXPECT_EQ(run("checkUpdate", "192.168.5.20")["Status"], "error");
  EXPECT_EQ(server.requests("/update.json"), asked);

  offer("2.0-rc1", "00");
  cache->store(Json{{"version", "2.0-rc1"}}, 0);  // an old entry: the next check fetches
  // "2.0-rc1" splits into "2" and "0-rc1", and the second is no integer. The command then fails
  // instead of claiming that no update is available.
  Json failed = run("checkUpdate");
  EXPECT_EQ(failed["Status"], "error");
  EXPECT_EQ(failed["StatusMessage"], kGeneric);
}

// A refused newer archive leaves the earlier download whole: "checkUpdate"
// still reports it downloaded, now and after a restart, while the failed
// download itself is reported as failed; once installed it is gone.
TEST_F(UpdateActionsTest, CheckUpdateReportsAnEarlierDownloadThatARefusedOneLeftWhole) {
  offer("1.5.0", "00");
  server.set("/quillon.zip", test::ZipBuilder().file("updater", "earlier").bytes());
  build();
  EXPECT_EQ(run("downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(downloader->wait_until_idle(std::chrono::seconds(30)));
  ASSERT_EQ(run("checkUpdate")["Response"]["downloaded"], true);

  offer("1.6.0", "00");
  cache->store(Json{{"version", "1.6.0"}}, 0);  // an old entry: the next check fetches
  // Mode 0120777 marks the second member as a symbolic link, which refuses the whole archive,
  // including its good "updater".
  server.set("/quillon.zip", test::ZipBuilder().file("updater", "new").add({"link", "/etc", 0120777, false}).bytes());
  EXPECT_EQ(run("downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(downloader->wait_until_idle(std::chrono::seconds(30)));
  EXPECT_EQ(downloader->dwnlStatus(), DownloadState::failed);
  Json reply = run("checkUpdate")["Response"];
  EXPECT_EQ(reply["version"], "1.6.0") << reply;
  // The two fields speak of different versions here: 1.6.0 is what the server offers, while
  // "downloaded" is true because of the 1.5.0 still in the folder.
  EXPECT_EQ(reply["downloaded"], true) << reply;
  EXPECT_EQ(test::read_file(settings.update_path / "updater"), "earlier");

  // The dispatcher goes before build() replaces the downloader that its actions were given.
  dispatcher.reset();
  build();  // a restart: the earlier download is still newer than the running 1.4.0
  EXPECT_EQ(run("checkUpdate")["Response"]["downloaded"], true);

  // The recorded 1.5.0 now equals the running version, so the new downloader empties the folder as
  // it starts.
  settings.running_version = "1.5.0";  // it was installed
  dispatcher.reset();
  build();
  EXPECT_EQ(run("checkUpdate")["Response"]["downloaded"], false);
  EXPECT_FALSE(fs::exists(settings.update_path / "updater"));
}

TEST_F(UpdateActionsTest, CheckUpdateWithoutAHostSaysTheSettingIsMissing) {
  settings.server_url.reset();
  settings.missing_host_message = "the installation setting \"updateServerHost\" is not set in x";
  build();
  Json reply = run("checkUpdate");
  // A missing host is a matter of setup, not a failed command: the status stays "ok" and the
  // message travels in "warnings".
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"], (Json{{"available", false}, {"downloaded", false}}));
  EXPECT_EQ(reply["warnings"], settings.missing_host_message);
}

TEST_F(UpdateActionsTest, InstallRunsTheCheckedUpdaterThenAsksForTheExit) {
  offer("1.5.0", place_updater());
  build();
  Json reply = run("installUpdate");
  ASSERT_EQ(reply["Status"], "ok") << reply.dump();
  EXPECT_EQ(reply["Response"], (Json{{"status", "updating"}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
  // One line means one argument: the updater is told the folder of the running program and nothing
  // else.
  EXPECT_EQ(test::read_file(marker()), target() + "\n");
  EXPECT_TRUE(eventually([&] { return test::read_file(settings.update_log) == "updater ran\n"; }));
  EXPECT_TRUE(eventually([&] { return exits == 1; }));
  ASSERT_EQ(update_starts().size(), 1u);
  Json pushed = Json::parse(update_starts()[0]);
  EXPECT_EQ(pushed["Request"], "installUpdate");
  EXPECT_EQ(pushed["Response"], (Json{{"status", "updating"}}));
}

TEST_F(UpdateActionsTest, AnUpdaterDownloadedFromTheEndpointIsInstalled) {
  // The updater arrives in the archive, without its execute bit.
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker().string() + ".part'\nmv '" +
                             marker().string() + ".part' '" + marker().string() + "'\n";
  server.set("/quillon.zip", test::ZipBuilder().file("updater", script).file("quillon", "new program").bytes());
  // The digest covers the unpacked "updater" member, not the archive around it.
  offer("1.5.0", sha256_hex(script));
  build();
  EXPECT_EQ(run("downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  ASSERT_TRUE(downloader->wait_until_idle(std::chrono::seconds(30)));
  ASSERT_EQ(downloader->dwnlStatus(), DownloadState::downloaded);
  EXPECT_EQ(run("installUpdate")["Response"], (Json{{"status", "updating"}}));
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
  EXPECT_EQ(test::read_file(marker()), target() + "\n");
  EXPECT_TRUE(eventually([&] { return exits == 1; }));
}

TEST_F(UpdateActionsTest, WithoutRootTheElevationToolStartsTheUpdater) {
  struct Case {
    std::vector<std::string> tools;
    std::string log;  // the update log afterwards
  };
  const std::string updaterPath = (settings.update_path / "updater").string();
  // With both tools present sudo wins. Its log has two lines, the first from the tool and the
  // second from the updater; an empty text stands for the pkexec case, where the log must stay
  // empty.
  const Case cases[] = {
      {{"sudo", "pkexec"}, "sudo " + updaterPath + " " + target() + "\nupdater ran\n"},
      {{"pkexec"}, ""},
  };
  install.launch.as_root = false;
  for (const auto& c : cases) {
    // Without this the sudo of the first case would still be found in the second. The marker is
    // removed for a like reason, or the wait below would end on the earlier run.
    fs::remove_all(dir / "tools");
    fs::create_directories(dir / "tools");
    for (const auto& tool : c.tools) place_tool(tool);
    fs::remove(marker());
    test::write_file(settings.update_log, "");
    offer("1.5.0", place_updater());
    build();
    ASSERT_EQ(run("installUpdate")["Status"], "ok") << c.tools[0];
    ASSERT_TRUE(eventually([&] { return fs::exists(marker()); })) << c.tools[0];
    EXPECT_EQ(test::read_file(marker()), target() + "\n");
    if (!c.log.empty()) {
      EXPECT_TRUE(eventually([&] { return test::read_file(settings.update_log) == c.log; }));
    }
    if (c.log.empty()) {
      EXPECT_EQ(test::read_file(settings.update_log), "") << "pkexec leaves the log alone";
    }
  }
  // The counter is not reset between the cases, so two installations make two exits.
  EXPECT_TRUE(eventually([&] { return exits == 2; }));
}

TEST_F(UpdateActionsTest, RefusedInstallationsStartNothingAndKeepRunning) {
  struct Case {
    const char* what;
    std::function<void(UpdateActionsTest&)> arrange;
    const char* logged;  // in the dispatcher's error line
  };
  const Case cases[] = {
      {"wrong digest", [](UpdateActionsTest& t) { t.place_updater(), t.offer("1.5.0", std::string(64, 'a')); },
       "Error checking checksum"},
      {"digest in upper case",
       [](UpdateActionsTest& t) {
         std::string hash = t.place_updater();
         // The digits are the same and only their case differs, so the comparison must be exact.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& ch : hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         t.offer("1.5.0", hash);
       },
       "Error checking checksum"},
      {"no digest", [](UpdateActionsTest& t) { t.place_updater(), t.offer("1.5.0", nullptr); }, "Error checking checksum"},
      {"no updater", [](UpdateActionsTest& t) { t.offer("1.5.0", std::string(64, 'a')); }, "cannot open the updater"},
      {"updater is a link",
       [](UpdateActionsTest& t) {
         // The link leads to a file with the right digest, so the refusal can come only from the
         // link itself.
         const std::string hash = t.place_updater();
         fs::rename(t.settings.update_path / "updater", t.dir / "real-updater");
         fs::create_symlink(t.dir / "real-updater", t.settings.update_path / "updater");
         t.offer("1.5.0", hash);
       },
       "cannot open the updater"},
      {"no entry for this platform",
       [](UpdateActionsTest& t) {
         t.place_updater();
         t.server.set("/update.json", R"({"version": "1.5.0", "platforms": {"windows": {}}})");
       },
       "Error handling command"},
      {"no elevation tool",
       [](UpdateActionsTest& t) {
         // No case here places a tool, so the search folder is empty and the elevation has nothing
         // to find.
         t.install.launch.as_root = false;
         t.offer("1.5.0", t.place_updater());
       },
       "No method to elevate privileges (need pkexec or sudo)"},
      {"server gone (last: it stays gone)",
       [](UpdateActionsTest& t) {
         t.offer("1.5.0", t.place_updater());
         t.server.stop();
       },
       "Update server is unavailable"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty place, as "no updater" needs, and as root again after the
    // case that turned it off. The log is cleared because several cases expect the same text,
    // which an earlier one could otherwise supply.
    fs::remove_all(settings.update_path);
    install.launch.as_root = true;
    env.log.clear();
    // The cache is shared by all the cases, yet "no elevation tool" needs its own correct digest
    // to get past the checksum, so an old manifest must not be used.
    c.arrange(*this);
    build();
    Json reply = run("installUpdate");
    EXPECT_EQ(reply["Status"], "error") << c.what;
    EXPECT_EQ(reply["StatusMessage"], kGeneric) << c.what;
    EXPECT_NE(env.log.all().find(c.logged), std::string::npos) << c.what << "\n" << env.log.all();
    // The updater starts before the reply or never.
    EXPECT_FALSE(fs::exists(marker())) << c.what;
    EXPECT_TRUE(update_starts().empty()) << c.what;
    EXPECT_TRUE(timers.empty()) << c.what;
  }
  EXPECT_EQ(exits, 0);
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(UpdaterLaunch, TheCheckedFileRunsEvenWhenThePathIsSwappedAfterTheCheck) {
  TempDir dir;
  const fs::path updater = dir / "updater";
  const fs::path marker = dir / "which";
  const std::string checked = "#!/bin/sh\necho checked > '" + marker.string() + "'\n";
  test::write_file(updater, checked);
  fs::permissions(updater, fs::perms(0755));
  // The digest is checked here, before the swap, and the object is held until the launch.
  CheckedUpdater held(updater, sha256_hex(checked));

  test::write_file(dir / "swapped", "#!/bin/sh\necho swapped > '" + marker.string() + "'\n");
  fs::permissions(dir / "swapped", fs::perms(0755));
  // A rename puts another file under the name and leaves the held one as it was. Writing over the
  // path would have changed the bytes of the checked file itself.
  fs::rename(dir / "swapped", updater);

  LaunchSettings launch;
  launch.as_root = true;
  launch.update_log = dir / "updatelog.txt";
  run_as_admin_subprocess(held, {updater.string(), dir.path().string()}, launch);
  // The wait is for the content, since the shell creates the marker empty before echo fills it.
  ASSERT_TRUE(eventually([&] { return test::read_file(marker) == "checked\n"; })) << test::read_file(marker);
}

}  // namespace
}  // namespace quillon
