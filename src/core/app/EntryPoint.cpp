#include "core/app/EntryPoint.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Device/LastValueSink.h"
#include "Device/discovery/DeviceCommunication.h"
#include "Device/info/DeviceInfo.h"
#include "autoFileDownload/autoDownloader.h"
#include "core/AtomicFile.h"
#include "core/BuildParams.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "core/FileSetChange.h"
#include "core/FinishProgramManager.h"
#include "core/ForegroundThreads.h"
#include "core/HostHelpers.h"
#include "core/Logger.h"
#include "core/Notifier.h"
#include "core/SignalWake.h"
#include "core/app/AllocatorSettings.h"
#include "core/app/Manager.h"
#include "core/app/PresenceBeaconStart.h"
#include "core/app/SingleInstanceLock.h"
#include "core/app/StartupSteps.h"
#include "desktop/NoneTrayIcon.h"
#include "desktop/StatusWidget.h"
#include "files/DownloadStepCalculator.h"
#include "files/FolderTreeService.h"
#include "host/HostIdentity.h"
#include "links/KeptBeaconSerial.h"
#include "links/NeridaConnection.h"

namespace quillon {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_in_run_loop{false};
std::atomic<bool> g_exit_signal{false};

// What must be done before the process ends after a termination signal
// (history rows written, files being fetched) gets this long at most.
constexpr std::chrono::seconds kExitGrace{5};

// Before the run loop an interrupt ends start-up at once, like any other
// start-up error; during the loop it ends the loop.
void on_interrupt(int) {
  if (g_in_run_loop.load()) {
    g_interrupted.store(true);
    wake_from_signal();
    return;
  }
  const char text[] = "Start-up interrupted\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
  ::_exit(1);
}

// A termination signal (as `systemctl stop` sends) is an exit request: the
// run loop sees the flag and ends the program in order.
void on_terminate(int) {
  g_exit_signal.store(true);
  wake_from_signal();
}

// Runs `work` for at most `limit`; past it the work is left running and the
// caller goes on (the process is about to end).
void finish_within(std::chrono::milliseconds limit, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    std::thread([done, work = std::move(work)] {
      try {
        work();
      } catch (...) {
      }
      done->set_value();
    }).detach();
  } catch (const std::exception&) {
    return;
  }
  finished.wait_for(limit);
}

[[noreturn]] void end_process(int status, SingleInstanceLock* lock, LoggerClass* log = nullptr) {
  // Buffered log lines reach their files before the process goes.
  if (log) log->flush();
  std::cout.flush();
  std::cerr.flush();
  if (lock) lock->release();
  std::fflush(nullptr);
  // Background threads still run: no static destructors.
  std::_Exit(status);
}

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace

int run_front_end_loop(const std::function<void()>& run, LoggerClass& log) {
  int status = 0;
  try {
    run();
  } catch (const TrayIconBase::Interrupted&) {
    status = 1;
  } catch (const std::exception& e) {
    log.error("Restart loop error", e.what());
  } catch (...) {
    log.error("Restart loop error", "unknown error");
  }
  log.warning("Exiting Quillon");
  if (status == 1) std::cerr << "Interrupted from the terminal" << std::endl;
  return status;
}

static std::filesystem::path kept_beacon_serial_file() { return constants().basePath / "beacon_serial"; }

static void remove_writes_cut_short(LoggerClass& log) {
  // The lock is held: no other instance writes these files now. A settings
  // change cut short is finished or undone first; what is left over after
  // that belongs to no change.
  const Constants& c = constants();
  try {
    for (const auto& line : recover_file_set_changes(c.basePath)) log.warning(line);
  } catch (const std::exception& e) {
    // The kept old files may be all there is of one set: none is removed.
    log.error(e.what());
    return;
  }
  const auto removed = remove_unfinished_writes({c.basePath / "config.json", c.websocketPath, c.mqttPath,
                                                 c.passwordPath, c.mqttpasswordPath, c.mqttmqttkeyfilePath,
                                                 c.mqttmqttcertfilePath, c.mqttmqttca_certPath,
                                                 kept_beacon_serial_file()});
  for (const auto& file : removed) log.warning("Removed a file left by a write that was cut short:", file.filename().string());
}

void install_disk_view() {
  DeviceServices instrumentServices = DeviceServices::process();
  instrumentServices.protocol.folderTree = std::make_shared<FolderTreeService>();
  DeviceServices::set_process(std::move(instrumentServices));
}

void run_entry_point(int argc, char** argv) {
  std::string start_path = argc > 0 && argv[0] ? argv[0] : "quillon";
  apply_allocator_settings(env);  // before any thread starts

  // 1. Single-instance lock, before anything opens a file, port or link.
  static SingleInstanceLock me(
      SingleInstanceLock::lock_file_for(start_path, SingleInstanceLock::temp_folder(env)));
  switch (me.acquire()) {
    case SingleInstanceLock::Result::HeldByOther:
      std::cerr << "Another instance is already running, quitting." << std::endl;
      end_process(1, nullptr);
    case SingleInstanceLock::Result::Failed:
      std::cerr << "Quillon cannot start: " << me.error() << std::endl;
      end_process(1, nullptr);
    case SingleInstanceLock::Result::Acquired:
      break;
  }

  signal_wake();  // made before the handlers that wake it
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  struct sigaction terminate {};
  terminate.sa_handler = on_terminate;
  sigemptyset(&terminate.sa_mask);
  ::sigaction(SIGTERM, &terminate, nullptr);

  LoggerClass* log = nullptr;
  try {
    // 2. Core set-up, in order.
    build_params();
    constants();
    log = &logger();
    raise_open_file_limit(*log);
    remove_writes_cut_short(*log);
    config();
    // History stamps and ageing run on the trusted clock.
    use_trusted_time(constants().install.list(InstallSettings::kTimeServers));
    FinishProgramManager& finish = finishProgramManager();
    // Display names of the instrument models, before the first instrument.
    DeviceInfo::load_type_map(getAssetsPath() / "subtypeMap.json");
    // Every instrument hands its records to the live values.
    set_default_measurement_sink(std::make_shared<LastValueSink>());
    // Every instrument whose cloud relay is on links through the real relay.
    install_cloud_relay();
    install_disk_view();
    DeviceManagerSettings devices;
    devices.makePartSizeChooser = [] { return std::make_shared<DownloadStepCalculator>(); };
    devices.makeAutoDownloader = [](const std::string& storeFolder, const std::string& dbPath,
                                    std::shared_ptr<PartSizeChooser> dsc) -> std::shared_ptr<AutoDownloadRegistrar> {
      AutoDownloaderSettings dav;
      dav.path = storeFolder;
      dav.db_path = dbPath;
      dav.dsc = std::move(dsc);
      return std::make_shared<autoDownloader>(std::move(dav));
    };
    configure_devices_manager(std::move(devices));
    devices_manager();
    // 3. The unit's start-up fix-ups.
    run_unit_fixups(constants().QG500Serial, *log);

    // 4. Notifiers: the status window, the console, then the log.
    static StatusWidget statusWidget(build_params().system, status_window_for(build_params().system));
    static PrintNotifier print;
    static NotifierList notifiers({&statusWidget, &print, log});
    if (!constants().install.problem().empty()) log->warning(constants().install.problem());

    // 5. Service manager. From here on an interrupt is left to the run loop,
    // so a run that announced itself ready always ends through it.
    g_in_run_loop.store(true);
    Manager& managerObj = Manager::instance(&notifiers);

    // 6. Front-end; its stop is the first finish callback.
    static std::unique_ptr<TrayIconBase> trayicon = make_tray_icon(&notifiers, &finish, managerObj.webUiAddress);
    finish.addFinishCallback([] { trayicon->stop(); });

    // 7. The serial the beacon announces.
    auto broadcast_serial =
        beacon_serial(constants().QG500Serial, [] { return host_identity().read_deviceId(); }, *log);
    // Without a real one, the serial chosen at the first start is kept.
    if (!broadcast_serial) broadcast_serial = kept_machine_serial(kept_beacon_serial_file(), BeaconHostFacts(log), *log);
    // 8. Presence beacon; its stop is the second finish callback. The
    // environment may point it at a loopback port (tests of the binary).
    static auto broadcaster = start_presence_beacon(managerObj, broadcast_serial, constants().quillonVersion, finish,
                                                    env("QUILLON_BEACON_TARGET"), *log);

    // 9. Run loop.
    int status = run_front_end_loop([] { trayicon->run(&g_interrupted, &g_exit_signal); }, *log);
    if (g_exit_signal.load()) {
      // Bounded, so a stop never hangs: the history rows first, then the
      // files being fetched get what is left of the time.
      const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
      finish_within(kExitGrace, [&managerObj] { managerObj.stop_services(); });
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      foreground_threads().wait_all_for(std::max(left, std::chrono::milliseconds(0)));
    } else {
      // Files being fetched at a client's request are completed first.
      foreground_threads().wait_all();
      managerObj.stop_services();
    }
    end_process(status, &me, log);
  } catch (const std::exception& e) {
    std::cerr << "Quillon failed to start: " << e.what() << std::endl;
    if (log) log->error("Quillon failed to start:", e.what());
  } catch (...) {
    std::cerr << "Quillon failed to start" << std::endl;
  }
  end_process(1, &me, log);
}

}  // namespace quillon
