// The Windows tray and macOS menu-bar front-ends as portable logic: their
// menus for each state, the actions behind the entries, the status dialog
// and the store folder change.
#include <gtest/gtest.h>

#include <future>

#include "desktop/DesktopTestSupport.h"
#include "desktop/MacTrayIcon.h"
#include "desktop/StatusWidget.h"
#include "desktop/WindowsTrayIcon.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Exercises the Windows tray and macOS menu-bar classes against fake facilities, so menus and
// actions run without a desktop. A test builds a world, takes the spec or menu, calls entry
// actions by index, then checks what the shell, log, settings and fakes recorded; reordering a
// menu therefore changes what those indexes hit. The Windows tray's run() blocks like a real event
// loop, so it goes on a second thread that the test ends through quit, stop or a finish callback.
// The macOS tests never enter the loop and call the tray directly, with a scripted osascript
// answer.
class FakeTrayIcon : public TrayIconFacility {
 public:
  void run_loop(const TrayIconSpec& spec) override {
    std::unique_lock lock(mutex_);
    shown_ = spec.name;
    // The predicate is checked before sleeping, so a stop_loop() that came first makes this return
    // at once instead of missing the notification. stopped_ is never reset, so one fake serves one
    // loop.
    changed_.wait(lock, [this] { return stopped_; });
  }
  void set_visible(bool visible) override {
    std::lock_guard lock(mutex_);
    visible_ = visible;
  }
  void stop_loop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  bool visible() {
    std::lock_guard lock(mutex_);
    return visible_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string shown_;
  bool visible_ = true;
  bool stopped_ = false;
};

// The mutex guards quit_called alone. notify() and alert() append without it, so read the two
// lists only after the calls that fill them have finished.
class FakeMenuBar : public MenuBarFacility {
 public:
  void run_app(const std::string&, const std::string&, const TrayMenu&) override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return quit_called; });
  }
  void quit() override {
    std::lock_guard lock(mutex);
    quit_called = true;
    changed.notify_all();
  }
  void notify(const std::string& title, const std::string& subtitle, const std::string& message) override {
    notifications.push_back({title, subtitle, message});
  }
  void alert(const std::string& title, const std::string& message, const std::string& ok) override {
    alerts.push_back({title, message, ok});
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool quit_called = false;
  std::vector<std::vector<std::string>> notifications;
  std::vector<std::vector<std::string>> alerts;
};

// osascript stand-in: answers with a scripted result and keeps what it was given.
struct FakeOsascript {
  // The runner captures this, so the struct must outlive the runner and stay in place. It returns
  // result as it stands at the time of the call, so a test can script the answer after building
  // the tray.
  ScriptRunner runner() {
    return [this](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      // Only the three-part form, program, option and script text, is searched for a file path;
      // any other call is just recorded.
      if (!argv.empty() && argv.size() == 3) {
        const std::string& script = argv[2];
        const std::string lead = "read POSIX file \"";
        const auto at = script.find(lead);
        if (at != std::string::npos) {
          // The path runs from behind the lead's opening quote to the next quote: from read POSIX
          // file "/tmp/q.txt" it takes /tmp/q.txt.
          const auto start = at + lead.size();
          temp_file = script.substr(start, script.find('"', start) - start);
          // The file has to be looked at during the call, because the tray is expected to delete
          // it once the script has run.
          file_existed = std::filesystem::exists(temp_file);
          file_text = read_file(temp_file);
        }
      }
      return result;
    };
  }
  CommandResult result{true, false, 0, "", ""};
  std::vector<std::vector<std::string>> calls;
  std::string temp_file;
  bool file_existed = false;
  std::string file_text;
};

// Flattens a menu so that its order and its separators can be compared in one expectation.
std::vector<std::string> texts(const TrayMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.separator ? "---" : item.text);
  return out;
}

TEST(WindowsTrayMenu, EntriesAndStatesForWebFrontOnAndOff) {
  for (const std::string address : {"http://192.168.5.1:3000", ""}) {
    SCOPED_TRACE(address);
    DesktopWorld world;
    WindowsTrayIcon tray(nullptr, &world.finish, address, world.settings("windows"),
                         std::make_shared<FakeTrayIcon>(), nullptr);
    const TrayIconSpec spec = tray.spec();
    EXPECT_EQ(spec.name, "Quillon");
    EXPECT_EQ(spec.icon_path, tray.iconPath);
    EXPECT_EQ(texts(spec.menu),
              (std::vector<std::string>{"Open in browser", "Quillon status", "Select files folder", "Files", "Quit"}));
    // Without a web front the browser entry stays in the menu but is disabled, so the indexes of
    // the others don't move.
    EXPECT_EQ(spec.menu[0].enabled, !address.empty());
    for (std::size_t i = 1; i < spec.menu.size(); ++i) EXPECT_TRUE(spec.menu[i].enabled);
  }
}

TEST(WindowsTrayMenu, ActionsOpenTheWebFrontTheFolderAndTheStatus) {
  DesktopWorld world;
  // The dot segment and forward slashes are deliberate input: the shell must receive
  // C:\store\files.
  world.store = "C:/store/./files";
  StatusWidget widget("windows", nullptr);
  NotifierList notifiers({&widget});
  WindowsTrayIcon tray(&notifiers, &world.finish, "http://10.0.0.2:3000", world.settings("windows"),
                       std::make_shared<FakeTrayIcon>(), nullptr);
  const TrayIconSpec spec = tray.spec();
  spec.menu[0].action();
  spec.on_double_click();
  spec.menu[3].action();
  spec.menu[1].action();  // the status window of a widget without a window layer: nothing
  // Comparing the whole list also proves that the status entry made no shell call, and that a
  // double click opens the same address as the first entry.
  EXPECT_EQ(world.shell->calls(), (std::vector<std::string>{"url http://10.0.0.2:3000", "url http://10.0.0.2:3000",
                                                            "folder C:\\store\\files"}));
}

TEST(WindowsTrayMenu, QuitHidesTheIconAndEndsTheLoop) {
  DesktopWorld world;
  auto icon = std::make_shared<FakeTrayIcon>();
  WindowsTrayIcon tray(nullptr, &world.finish, "", world.settings("windows"), icon, nullptr);
  // loop is declared after tray, so its destructor waits for the thread before tray is destroyed.
  // Keep that order.
  auto loop = std::async(std::launch::async, [&] { tray.run(); });
  // This may run before or after the other thread has entered the loop; both orders must end it.
  tray.spec().menu[4].action();
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(icon->visible());
  EXPECT_TRUE(world.log.has(LoggerClass::Level::Info, "quit tray icon"));
  EXPECT_FALSE(world.finish.should_exit()) << "quitting from the menu is no exit request";
}

TEST(WindowsTrayMenu, StopBeforeRunIsLatched) {
  DesktopWorld world;
  WindowsTrayIcon tray(nullptr, &world.finish, "", world.settings("windows"), std::make_shared<FakeTrayIcon>(), nullptr);
  tray.stop();
  auto loop = std::async(std::launch::async, [&] { tray.run(); });
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
}

TEST(WindowsTrayMenu, ChosenFolderIsStoredThenTheProgramRestarts) {
  DesktopWorld world;
  WindowsTrayIcon tray(nullptr, &world.finish, "", world.settings("windows"), std::make_shared<FakeTrayIcon>(), nullptr);
  // Ties the exit request back to the tray: finishing calls stop(), which lets run() return. It is
  // registered before any thread starts, so the request cannot come first.
  world.finish.addFinishCallback([&] { tray.stop(); });
  auto loop = std::async(std::launch::async, [&] { tray.run(); });
  // The chooser thread's work, joined here so nothing outlives the test.
  std::thread chooser([&] { tray.apply_chosen_folder("D:/Messungen"); });
  chooser.join();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(world.saved, (std::vector<std::string>{"D:/Messungen"}));
  EXPECT_TRUE(world.finish.should_exit());
}

TEST(WindowsTrayMenu, CancelledChooserChangesNothing) {
  DesktopWorld world;
  WindowsTrayIcon tray(nullptr, &world.finish, "", world.settings("windows"), std::make_shared<FakeTrayIcon>(), nullptr);
  tray.apply_chosen_folder("");
  EXPECT_TRUE(world.saved.empty());
  EXPECT_FALSE(world.finish.should_exit());
}

// Adds the macOS fakes to the shared world. The tray keeps a runner pointing into osascript and is
// given the address of finish, so declare the tray after the world to have it destroyed first.
struct MacWorld : DesktopWorld {
  std::unique_ptr<MacTrayIcon> tray(NotifierInterface* notifier, const std::string& address = "http://10.0.0.2:3000") {
    return std::make_unique<MacTrayIcon>(notifier, &finish, address, settings("darwin"), app, osascript.runner(),
                                         dir.path());
  }
  std::shared_ptr<FakeMenuBar> app = std::make_shared<FakeMenuBar>();
  FakeOsascript osascript;
};

TEST(MacMenuBar, EntriesAndStatesForWebFrontOnAndOff) {
  for (const std::string address : {"http://10.0.0.2:3000", ""}) {
    MacWorld world;
    auto tray = world.tray(nullptr, address);
    const TrayMenu menu = tray->menu();
    EXPECT_EQ(texts(menu),
              (std::vector<std::string>{"Open in browser", "Quillon status", "Browse files", "Change DAV folder", "---"}));
    EXPECT_EQ(menu[0].enabled, !address.empty());
  }
}

TEST(MacMenuBar, StatusTextComesFromTheStatusWindow) {
  MacWorld world;
  StatusWidget widget("darwin");
  PrintNotifier console;
  // The widget is placed second, so the status text must be found by searching the list and not by
  // taking its first notifier.
  NotifierList with_widget({&console, &widget});
  NotifierList without({&console});
  EXPECT_EQ(world.tray(&with_widget)->status_text(), "Quillon is running\nNo status messages available.");
  widget.addMessage("Quillon is ready!");
  EXPECT_EQ(world.tray(&with_widget)->status_text(), "Quillon is ready!");
  EXPECT_EQ(world.tray(&without)->status_text(), "Quillon is running");
  // A notifier that is not a list at all gives the plain running text as well.
  EXPECT_EQ(world.tray(&console)->status_text(), "Quillon is running");
}

TEST(MacMenuBar, StatusDialogReadsItsTextFromATemporaryFileThatIsRemoved) {
  MacWorld world;
  StatusWidget widget("darwin");
  widget.addMessage("a \"quoted\" line");
  NotifierList notifiers({&widget});
  auto tray = world.tray(&notifiers);
  tray->menu()[1].action();
  ASSERT_EQ(world.osascript.calls.size(), 1u);
  const auto& argv = world.osascript.calls[0];
  EXPECT_EQ(argv[0], "/usr/bin/osascript");
  EXPECT_EQ(argv[1], "-e");
  // A quote inside the script would end the AppleScript string early, so the text may travel only
  // through the file.
  EXPECT_EQ(argv[2].find("\"quoted\""), std::string::npos) << "the status text entered the script";
  EXPECT_TRUE(world.osascript.file_existed);
  EXPECT_EQ(world.osascript.file_text, "a \"quoted\" line");
  EXPECT_FALSE(std::filesystem::exists(world.osascript.temp_file));
  EXPECT_TRUE(world.app->alerts.empty());
  EXPECT_TRUE(world.log.has(LoggerClass::Level::Info, "Show status clicked - displayed macOS modal window"));
}

TEST(MacMenuBar, FailedDialogFallsBackToATruncatedAlert) {
  // The two lengths sit on either side of the limit: 500 characters pass whole, 501 become 500
  // plus three dots, 503 in all.
  for (std::size_t length : {std::size_t{500}, std::size_t{501}}) {
    MacWorld world;
    // A non-zero exit status is what sends the text to the alert instead.
    world.osascript.result.exit_status = 1;
    auto tray = world.tray(nullptr);
    const std::string text(length, 'x');
    tray->show_status_modal(text);
    ASSERT_EQ(world.app->alerts.size(), 1u);
    EXPECT_EQ(world.app->alerts[0][0], "Quillon Status");
    EXPECT_EQ(world.app->alerts[0][1], length == 500 ? text : std::string(500, 'x') + "...");
    EXPECT_EQ(world.app->alerts[0][2], "OK");
    EXPECT_FALSE(std::filesystem::exists(world.osascript.temp_file));
  }
}

TEST(MacMenuBar, WithoutNotifierNoDialog) {
  MacWorld world;
  world.tray(nullptr)->show_status();
  EXPECT_TRUE(world.osascript.calls.empty());
  EXPECT_TRUE(world.log.has(LoggerClass::Level::Info, "Show status clicked (notifier not available)"));
}

TEST(MacMenuBar, ScriptHasItsFixedLayout) {
  const std::string script = MacTrayIcon::status_script("/tmp/q.txt");
  EXPECT_EQ(script.substr(0, 1), "\n");
  EXPECT_NE(script.find("\n                set statusText to read POSIX file \"/tmp/q.txt\"\n"), std::string::npos);
  EXPECT_NE(script.find("\n                    display dialog \"Status information"), std::string::npos);
  // The last 17 characters are one newline and 16 spaces, so the script's trailing indentation is
  // pinned too.
  EXPECT_EQ(script.substr(script.size() - 17), "\n" + std::string(16, ' '));
}

// One row of the table: exit_status, answer and fail_save are the input, the other fields after
// label are expectations. An empty line skips the log check.
struct FolderChange {
  // Also becomes the test name's suffix, so it must be unique and hold only letters, digits and
  // underscores.
  std::string label;
  int exit_status;
  std::string answer;
  bool fail_save;
  std::vector<std::string> saved;
  bool restarted;
  bool notified;
  std::string line;
};

// GoogleTest finds this by its name and prints the label in place of the struct's raw bytes.
void PrintTo(const FolderChange& c, std::ostream* os) { *os << c.label; }

class MacFolderChange : public ::testing::TestWithParam<FolderChange> {};

TEST_P(MacFolderChange, StoresRestartsAndTells) {
  const FolderChange& c = GetParam();
  MacWorld world;
  world.fail_save = c.fail_save;
  world.osascript.result.exit_status = c.exit_status;
  world.osascript.result.output = c.answer;
  auto tray = world.tray(nullptr);
  // Must be registered before the folder is selected, since the restart is requested within that
  // call.
  world.finish.addFinishCallback([&] { tray->stop(); });
  tray->select_downloads_folder();
  EXPECT_EQ(world.saved, c.saved);
  EXPECT_EQ(world.finish.should_exit(), c.restarted);
  EXPECT_EQ(world.app->notifications.size(), c.notified ? 1u : 0u);
  if (c.notified) {
    // When saving fails, saved is empty though the user is still notified, so the expected path is
    // spelled out here.
    EXPECT_EQ(world.app->notifications[0], (std::vector<std::string>{"Quillon", "Downloads folder set", c.saved.empty() ? "/Users/a/Mes Données" : c.saved[0]}));
  }
  if (!c.line.empty()) EXPECT_EQ(world.log.count_containing(c.line), 1) << c.line;
}

// The chosen row shows the trimming: outer blanks and the newline go, the space inside the folder
// name stays. An answer of blanks alone counts as no choice even with exit status 0. A failed save
// notifies but must not restart.
INSTANTIATE_TEST_SUITE_P(
    Desktop, MacFolderChange,
    ::testing::Values(
        FolderChange{"chosen", 0, "  /Users/a/Mes Données \n", false, {"/Users/a/Mes Données"}, true, true,
                     "Downloads folder set to /Users/a/Mes Données via tray menu"},
        FolderChange{"cancelled", 1, "", false, {}, false, false, "Change DAV folder cancelled by user"},
        FolderChange{"empty_answer", 0, " \n", false, {}, false, false, ""},
        FolderChange{"save_fails", 0, "/Users/a/Mes Données\n", true, {}, false, true,
                     "Failed to update config with selected downloads folder  config.json is read-only"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace quillon::test
