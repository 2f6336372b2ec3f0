/*
 * Gives front-end tests a self-contained desktop: a shell that records what it was asked to open,
 * a store folder held in memory, a captured log and a temporary folder for assets. DesktopWorld
 * owns them all, and settings() hands out callbacks and pointers into it, so a world must outlive
 * every tray built from its settings.
 */
#pragma once
// Fakes of the desktop platform layers, and a finish manager whose restart
// program is harmless, for the front-end tests.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/FinishProgramManager.h"
#include "desktop/DesktopFacilities.h"
#include "desktop/TrayIconBase.h"
#include "support/CaptureLog.h"
#include "support/RecordedCalls.h"
#include "support/TestSupport.h"

namespace quillon::test {

class RecordingShell : public DesktopShell {
 public:
  void open_url(const std::string& address) override { calls_.add("url " + address); }
  void open_folder(const std::string& path) override { calls_.add("folder " + path); }
  std::vector<std::string> calls() { return calls_.all(); }

 private:
  RecordedCalls calls_;
};

struct DesktopWorld {
  DesktopSettings settings(const std::string& system = "linux") {
    DesktopSettings s;
    s.system = system;
    s.assets = dir.path() / "assets";
    s.shell = shell;
    s.store_folder = [this] {
      std::lock_guard lock(mutex);
      return store;
    };
    s.save_store_folder = [this](const std::string& path) {
      // Throws before anything is recorded, so a failed save leaves saved as it was.
      if (fail_save) throw std::runtime_error("config.json is read-only");
      std::lock_guard lock(mutex);
      saved.push_back(path);
    };
    s.log = &log;
    return s;
  }
  RestartSettings restart() {
    RestartSettings r;
    r.program_folder = dir.path();
    r.sudo = "/bin/true";  // the "restart program" run is harmless
    r.restart_delay = std::chrono::milliseconds(10);
    return r;
  }

  // Members are built in this order: finish comes after dir and log because restart() reads dir
  // and the manager is given log.
  TempDir dir;
  CaptureLog log;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  FinishProgramManager finish{restart(), log};
  std::mutex mutex;
  std::string store = ".";
  std::vector<std::string> saved;
  bool fail_save = false;
};

}  // namespace quillon::test
