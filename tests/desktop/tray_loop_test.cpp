// The headless front-end's main loop: how it ends (stop, a stop before run,
// exit and restart requests, an interrupt) and what the base keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "desktop/DesktopTestSupport.h"
#include "desktop/NoneTrayIcon.h"
#include "core/SignalWake.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Runs the loop on another thread; the future is ready once `run` returned.
std::future<void> run_async(TrayIconBase& tray, const std::atomic<bool>* interrupted = nullptr) {
  // An exception from run is kept in the future and comes out of get(). The future's destructor
  // waits for the loop, so a test whose loop never ends hangs there instead of leaving a thread on
  // a dead tray.
  return std::async(std::launch::async, [&tray, interrupted] { tray.run(interrupted); });
}

TEST(NoneTrayIcon, StopEndsTheRunningLoop) {
  DesktopWorld world;
  NoneTrayIcon tray(nullptr, &world.finish, "", world.settings());
  auto loop = run_async(tray);
  // A timeout is the wanted result: the loop must still be waiting after 100 ms with nothing to
  // end it.
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout) << "the loop ended by itself";
  tray.stop();
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(tray.running());
}

// A stop that comes first must be remembered, or the loop would wait for one that has already
// passed. The second stop checks that repeating it does no harm.
TEST(NoneTrayIcon, StopBeforeRunIsLatched) {
  DesktopWorld world;
  NoneTrayIcon tray(nullptr, &world.finish, "", world.settings());
  tray.stop();
  tray.stop();
  auto loop = run_async(tray);
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

TEST(NoneTrayIcon, ExitRequestEndsTheLoopThroughItsFinishCallback) {
  DesktopWorld world;
  NoneTrayIcon tray(nullptr, &world.finish, "", world.settings());
  // The finish manager reaches the tray only through this callback; without it, the exit request
  // would leave this loop running.
  world.finish.addFinishCallback([&] { tray.stop(); });
  auto loop = run_async(tray);
  world.finish.request_exit();
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

TEST(NoneTrayIcon, RestartRequestEndsTheLoopAfterLaunchingTheRestartProgram) {
  DesktopWorld world;
  NoneTrayIcon tray(nullptr, &world.finish, "", world.settings());
  world.finish.addFinishCallback([&] { tray.stop(); });
  auto loop = run_async(tray);
  std::thread([&] { world.finish.request_restart(); }).detach();
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
  // The helper is /bin/true from the world's restart settings. Its log line must be there once the
  // loop has ended, so the launch comes before the callback that stops the tray.
  EXPECT_GE(world.log.count_containing("background restart helper has started"), 1);
  EXPECT_TRUE(world.finish.should_exit());
}

TEST(NoneTrayIcon, TerminationFlagRequestsTheExitOnce) {
  DesktopWorld world;
  NoneTrayIcon tray(nullptr, &world.finish, "", world.settings());
  // A plain int is enough because it is read only after the loop has ended; the ASSERT on the wait
  // guards that.
  int stops = 0;
  world.finish.addFinishCallback([&] {
    ++stops;
    tray.stop();
  });
  std::atomic<bool> terminated{false};
  auto loop = std::async(std::launch::async, [&] { tray.run(nullptr, &terminated); });
  // The flag is set before the wake: a loop woken first could look, find nothing and go back to
  // waiting.
  terminated.store(true);
  wake_from_signal();  // as the handler does after setting its flag
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(world.finish.should_exit());
  EXPECT_EQ(stops, 1);
}

TEST(NoneTrayIcon, InterruptFlagEndsTheLoopWithInterrupted) {
  DesktopWorld world;
  NoneTrayIcon tray(nullptr, &world.finish, "", world.settings());
  std::atomic<bool> interrupted{false};
  auto loop = run_async(tray, &interrupted);
  interrupted.store(true);
  wake_from_signal();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  // An interrupt leaves run by an exception, unlike the termination flag above, which ends it
  // normally through an exit request.
  EXPECT_THROW(loop.get(), TrayIconBase::Interrupted);
}

// An empty address means that there is no web front, so can_open_browser() is false. The image
// path depends only on the assets folder and the system name.
TEST(TrayIconBase, KeepsItsArgumentsAndNamesTheIcon) {
  DesktopWorld world;
  NoneTrayIcon bare(nullptr, nullptr, "http://localhost", world.settings());
  EXPECT_EQ(bare.notifier, nullptr);
  EXPECT_EQ(bare.finish_manager, nullptr);
  EXPECT_EQ(bare.address, "http://localhost");
  EXPECT_EQ(bare.iconPath, (world.dir.path() / "assets" / "static" / "images" / "favicon.png").string());
  NoneTrayIcon off(nullptr, nullptr, "", world.settings());
  EXPECT_EQ(off.address, "");
  EXPECT_FALSE(off.can_open_browser());
  NoneTrayIcon mac(nullptr, nullptr, "", world.settings("darwin"));
  EXPECT_EQ(std::filesystem::path(mac.iconPath).filename(), "favicon_mac.png");
}

// The Windows tray and the macOS menu bar read their image at start: the
// files they name are shipped with the assets, as PNG images.
TEST(TrayIconBase, TheIconImageItNamesIsShippedWithTheAssets) {
  // The test needs this variable to find the real assets; without it the test fails rather than
  // being skipped.
  const char* source = std::getenv("QUILLON_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const char* system : {"windows", "darwin", "linux"}) {
    SCOPED_TRACE(system);
    DesktopWorld world;
    DesktopSettings settings = world.settings(system);
    settings.assets = std::filesystem::path(source) / "assets";
    NoneTrayIcon tray(nullptr, nullptr, "", settings);
    std::ifstream image(tray.iconPath, std::ios::binary);
    ASSERT_TRUE(image) << tray.iconPath;
    std::string head(8, '\0');
    image.read(head.data(), 8);
    // These are the eight bytes that open every PNG file. A shorter file leaves zeros in head and
    // so fails too, and the binary mode above keeps the line-end bytes unchanged.
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << tray.iconPath;
  }
}

// Both names must give the same headless class, so a system without a tray of its own falls back
// to it.
TEST(TrayIconBase, LinuxBuildsGetTheHeadlessFrontEnd) {
  DesktopWorld world;
  for (const char* system : {"linux", "freebsd"}) {
    auto tray = make_tray_icon(nullptr, &world.finish, "", world.settings(system));
    EXPECT_NE(dynamic_cast<NoneTrayIcon*>(tray.get()), nullptr) << system;
  }
}

// An empty list of calls means that the shell must not be used at all.
struct FolderCase {
  std::string system;
  std::string store;
  std::vector<std::string> calls;
};

// GoogleTest finds this by the type's namespace and uses it to name a failing row; otherwise it
// would print the raw bytes.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.system << " " << c.store; }

class OpenFolder : public ::testing::TestWithParam<FolderCase> {};

// On Linux nothing is opened. darwin passes the path on unchanged, trailing slash included, while
// windows gets its normal form: C:/data//./store/../files becomes C:\data\files.
TEST_P(OpenFolder, OpensTheStoreFolderAsTheSystemWritesIt) {
  DesktopWorld world;
  world.store = GetParam().store;
  NoneTrayIcon tray(nullptr, nullptr, "http://localhost", world.settings(GetParam().system));
  tray.open_folder();
  EXPECT_EQ(world.shell->calls(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Desktop, OpenFolder,
                         ::testing::Values(FolderCase{"linux", "/data/store", {}},
                                           FolderCase{"darwin", "/Users/a/My Store/", {"folder /Users/a/My Store/"}},
                                           FolderCase{"windows", "C:/data//./store/../files", {"folder C:\\data\\files"}},
                                           FolderCase{"windows", ".", {"folder ."}}));

TEST(TrayIconBase, OpenBrowserUsesTheWebFrontsAddressAndNothingWhenItIsOff) {
  DesktopWorld world;
  NoneTrayIcon on(nullptr, nullptr, "http://192.168.1.4:3000", world.settings("windows"));
  on.open_browser();
  // Both trays share one shell, so a call from this one would show up as a second entry.
  NoneTrayIcon off(nullptr, nullptr, "", world.settings("windows"));
  off.open_browser();
  EXPECT_EQ(world.shell->calls(), (std::vector<std::string>{"url http://192.168.1.4:3000"}));
}

// In a/../../b the first .. cancels a and the second has nothing left to cancel, so it stays:
// ..\b. Below a drive root it is dropped instead, as nothing lies above C:\. An empty path becomes
// a dot.
TEST(WindowsPath, NormalFormTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:/a/b", "C:\\a\\b"}, {"a/./b", "a\\b"}, {"a/../../b", "..\\b"}, {"C:\\a\\..\\..", "C:\\"},
      {"", "."}};
  for (const auto& [in, out] : cases) EXPECT_EQ(windows_normal_path(in), out) << in;
}

}  // namespace
}  // namespace quillon::test
