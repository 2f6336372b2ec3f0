/*
 * Runs a whole start-up against a temporary configuration and injected hooks, then checks the
 * notices, the chosen port and the web front that result. ManagerFixture builds the configuration
 * and default settings, and a test changes the settings before it constructs its Manager. The
 * hooks write what they were asked into the fixture, so a test can compare calls as well as
 * notices. The remaining tests cover how the front-end loop turns an exit request, an error or an
 * interrupt into a status, and how the instance lock names its file, picks its folder and refuses
 * a second process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "UserInterface/TokenManager.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "core/FinishProgramManager.h"
#include "core/Logger.h"
#include "core/app/EntryPoint.h"
#include "core/app/Manager.h"
#include "core/app/SingleInstanceLock.h"
#include "desktop/NoneTrayIcon.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"
#include "web/WebApp.h"

using quillon::Json;
using quillon::test::TempDir;
using quillon::test::write_file;

namespace {

// Keeps the notices in the order they arrive, so a test compares the whole sequence and not just
// whether a text came up.
struct RecordingNotifier : quillon::NotifierInterface {
  std::vector<std::string> texts;
  void addMessage(const std::string& m) override { texts.push_back(m); }
};

// Members are destroyed in reverse order, so the configuration goes before the log and the folder
// it was built with. Keep the folder and the log declared first.
struct ManagerFixture : testing::Test {
  TempDir dir;
  quillon::test::CaptureLog log;
  std::unique_ptr<quillon::Config> config;
  quillon::ManagerSettings settings;
  std::vector<std::optional<std::string>> telemetry_calls;
  std::vector<int> port_requests;

  void SetUp() override {
    // The two ports differ on purpose: 9100 is the one handed to choose_port, while 9999 only
    // shows up in the remote connection notice.
    write_file(dir / "config.json", R"({"app": {"tcpPort": 9100, "deviceTcpPort": 9999}})");
    config = std::make_unique<quillon::Config>(
        quillon::ConfigPaths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"},
        quillon::make_default_config(dir.path()), log);
    settings.version = "1.2.3.abc";
    settings.unit_serial = "Q500-1";
    settings.ready_pause = std::chrono::milliseconds(0);
    settings.update_status = [] { return std::string("Update available"); };
    // Both recording hooks capture the fixture, so they may be called only while it lives.
    settings.start_telemetry = [this](const std::optional<std::string>& s) { telemetry_calls.push_back(s); };
    // Answers with another port than it was asked for, so a test can tell the chosen port from the
    // configured one: 9100 goes in and 9101 must come out.
    settings.choose_port = [this](int p) {
      port_requests.push_back(p);
      return p + 1;
    };
  }
};

}  // namespace

TEST_F(ManagerFixture, StartUpReportsInOrderAndChoosesThePort) {
  quillon::Manager manager(*config, settings);
  RecordingNotifier notifier;
  manager.start_up(notifier);
  EXPECT_EQ(notifier.texts, (std::vector<std::string>{"Quillon is starting...", "Quillon version: 1.2.3.abc",
                                                      "Remote connection service on 9999", "Update available",
                                                      "Quillon is ready!"}));
  EXPECT_EQ(telemetry_calls, (std::vector<std::optional<std::string>>{"Q500-1"}));
  EXPECT_EQ(port_requests, (std::vector<int>{9100}));
  EXPECT_EQ(manager.tcp_port, 9101);
  // No web front is set in the default settings, so there is no address to report.
  EXPECT_EQ(manager.webUiAddress, "");
  // A second start-up does nothing.
  RecordingNotifier other;
  manager.start_up(other);
  EXPECT_TRUE(other.texts.empty());
}

TEST_F(ManagerFixture, FailingStepEndsStartUp) {
  // Replaced before the Manager is built. The error has to reach the caller of start_up instead of
  // being swallowed.
  settings.choose_port = [](int) -> int { throw std::runtime_error("No available ports found"); };
  quillon::Manager manager(*config, settings);
  RecordingNotifier notifier;
  EXPECT_THROW(manager.start_up(notifier), std::runtime_error);
  // The three are the starting, version and remote connection notices, which come before the port
  // choice. The update status comes after it, so it is missing too.
  EXPECT_EQ(notifier.texts.size(), 3u);  // "Quillon is ready!" never comes
}

TEST_F(ManagerFixture, BusIsReadyForListeners) {
  quillon::Manager manager(*config, settings);
  RecordingNotifier notifier;
  manager.start_up(notifier);
  int calls = 0;
  manager.em.register_listener(quillon::EventName::SET_CONFIG, [&](const quillon::EventArgs&) { ++calls; });
  manager.em.trigger(quillon::EventName::SET_CONFIG);
  // The count is read straight after the trigger with no wait, so the listener must have run by
  // the time trigger returns.
  EXPECT_EQ(calls, 1);
}

TEST(FrontEndLoop, ExitRequestEndsTheLoopWithStatusZero) {
  quillon::test::CaptureLog log;
  quillon::FinishProgramManager finish(quillon::RestartSettings{}, log);
  quillon::NoneTrayIcon tray(nullptr, &finish, "");
  // Registered before the thread starts, so the exit request cannot overtake the callback that
  // stops the tray.
  finish.addFinishCallback([&] { tray.stop(); });
  // The request may land before or after run has begun, and the loop must end either way.
  std::thread requester([&] { finish.request_exit(); });
  int status = quillon::run_front_end_loop([&] { tray.run(); }, log);
  requester.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.formatted().back(), "WARNING Exiting Quillon");
}

TEST(FrontEndLoop, StopBeforeRunIsNotLost) {
  quillon::test::CaptureLog log;
  quillon::NoneTrayIcon tray(nullptr, nullptr);
  tray.stop();
  // The stop has to be remembered: if run cleared it on entry, this call would hang instead of
  // returning 0.
  EXPECT_EQ(quillon::run_front_end_loop([&] { tray.run(); }, log), 0);
  EXPECT_EQ(tray.address, "http://localhost");
}

// An error thrown by the front end is logged and still gives status 0, while an interrupt gives 1.
// Both end with the same exit line in the log.
TEST(FrontEndLoop, ErrorAndInterrupt) {
  quillon::test::CaptureLog log;
  EXPECT_EQ(quillon::run_front_end_loop([] { throw std::runtime_error("tray broke"); }, log), 0);
  EXPECT_EQ(log.formatted(), (std::vector<std::string>{"ERROR Restart loop error tray broke", "WARNING Exiting Quillon"}));
  log.clear();
  // Already set when run begins, so the interrupt path is taken without sending a real signal to
  // the test process.
  std::atomic<bool> interrupted{true};
  quillon::NoneTrayIcon tray(nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillon::run_front_end_loop([&] { tray.run(&interrupted); }, log), 1);
  // The interrupt is told on stderr only; the exact log comparison below would fail if it were
  // logged as well.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Interrupted"), std::string::npos);
  EXPECT_EQ(log.formatted(), (std::vector<std::string>{"WARNING Exiting Quillon"}));
}

TEST(SingleInstanceLock, FileNames) {
  struct Case {
    const char* start;
    const char* expected;
  };
  // The path is normalised, its last extension dropped, and separators become dashes:
  // /opt/q/../q/./.hidden turns into /opt/q/.hidden and then -opt-q-.hidden-.lock. A leading dot
  // is no extension, a dot in a folder name stays, and of .tar.gz only .gz goes. A colon vanishes
  // and a backslash counts as a separator, so c:d\e gives cd-e.
  const Case cases[] = {
      {"/usr/local/bin/gateway", "/tmp/-usr-local-bin-gateway-.lock"},
      {"/opt/q/quillon.exe", "/tmp/-opt-q-quillon-.lock"},
      {"/opt/q/../q/./.hidden", "/tmp/-opt-q-.hidden-.lock"},
      {"/opt/a.b/prog.tar.gz", "/tmp/-opt-a.b-prog.tar-.lock"},
      {"/opt/c:d\\e", "/tmp/-opt-cd-e-.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillon::SingleInstanceLock::lock_file_for(c.start, "/tmp").string(), c.expected) << c.start;
  }
}

TEST(SingleInstanceLock, TempFolderChoice) {
  TempDir dir;
  auto env = [&](const std::string& name) -> std::string {
    // A variable that names a folder which does not exist is passed over, and the search goes on
    // to TEMP.
    if (name == "TMPDIR") return (dir / "missing").string();
    if (name == "TEMP") return dir.path().string();
    return "";
  };
  EXPECT_EQ(quillon::SingleInstanceLock::temp_folder(env), dir.path());
  EXPECT_EQ(quillon::SingleInstanceLock::temp_folder([](const std::string&) { return std::string(); }), "/tmp");
}

TEST(SingleInstanceLock, HeldFileIsRefusedInProcessToo) {
  TempDir dir;
  // Record locks are per process: a child process tests the refusal.
  quillon::SingleInstanceLock lock(dir / "x.lock");
  // Must hold before the fork, or the child's answer would say nothing about refusal.
  ASSERT_EQ(lock.acquire(), quillon::SingleInstanceLock::Result::Acquired);
  pid_t pid = fork();
  if (pid == 0) {
    quillon::SingleInstanceLock other(dir / "x.lock");
    // Leaves with _exit so that the child runs no destructors: the copies of the folder and the
    // lock it inherited still belong to the parent. Status 0 stands for a refusal.
    _exit(other.acquire() == quillon::SingleInstanceLock::Result::HeldByOther ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that crashed has no exit status, so a normal exit is required before the code is read.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  lock.release();
  // Releasing also deletes the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.lock"));
}

TEST_F(ManagerFixture, SupportArchiveFollowsTheAccessRuleOfTheActionsThatReadTheSameData) {
  quillon::TokenManager tokens(std::make_shared<quillon::test::FakeClock>(1000.0));
  // Handed over as a pointer. The token manager is declared before the Manager and so outlives it.
  settings.tokens = &tokens;
  quillon::Manager manager(*config, settings);
  std::string issued = tokens.generate_token();
  const std::pair<bool, std::string> refused{false, "Invalid or missing token"};
  const std::pair<bool, std::string> allowed{true, ""};
  struct Case {
    std::string ip, token;
    std::pair<bool, std::string> verdict;
  };
  // A private network address gets no more trust than a public one: both need an issued token, and
  // only the loopback address passes without. An unknown token is refused with the same text as a
  // missing one.
  for (const auto& c : std::vector<Case>{{"203.0.113.9", "", refused},
                                         {"203.0.113.9", "never-issued", refused},
                                         {"192.168.5.20", "", refused},
                                         {"203.0.113.9", issued, allowed},
                                         {"192.168.5.20", issued, allowed},
                                         {"127.0.0.1", "", allowed}}) {
    EXPECT_EQ(manager.validate_log_download(c.ip, c.token), c.verdict) << c.ip << " " << c.token;
  }
}

TEST_F(ManagerFixture, TheWebFrontStartsAfterThePortChoiceAndLeavesItsLoadingStateLast) {
  TempDir data;
  quillon::WebAppSettings web;
  web.assets = data.path();
  web.dataFolder = data.path();
  // Nothing is written at this path, so there is no certificate to load, and the address expected
  // below is plain http.
  web.certFile = data / "none.pem";
  web.keyFile = data / "none.pem";
  web.config = config.get();
  web.firstPort = 0;  // the system's choice
  settings.web_front = web;
  // Gives the port back unchanged, unlike the fixture's hook, so the notice below reads 9100.
  settings.choose_port = [this](int p) {
    port_requests.push_back(p);
    return p;
  };
  quillon::Manager manager(*config, settings);
  RecordingNotifier notifier;
  manager.start_up(notifier);
  // Stops the test here if the server did not come up, since the next line dereferences the port.
  ASSERT_TRUE(manager.webApp && manager.webApp->port());
  const int port = *manager.webApp->port();
  // The two web lines sit between the remote connection notice and the update status. The port is
  // read from the running server because the system picks it anew each run.
  EXPECT_EQ(notifier.texts, (std::vector<std::string>{"Quillon is starting...", "Quillon version: 1.2.3.abc",
                                                      "Remote connection service on 9999",
                                                      "Quillon's UI is available at address: http://localhost:" +
                                                          std::to_string(port),
                                                      "TCP port: 9100", "Update available", "Quillon is ready!"}));
  EXPECT_TRUE(manager.webApp->manager_initialized());
  EXPECT_EQ(manager.webUiAddress, "http://localhost:" + std::to_string(port));
  // Stopped explicitly while the Manager and the data folder still exist.
  manager.webApp->stop();
}
