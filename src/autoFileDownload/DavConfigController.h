#pragma once
// The one watcher of the automatic-download settings: a thread re-reads the
// section "autoDownload" every pass, keeps the enable gate in step with
// "enabled", and sets every worker's reload event when "filters" changes.
// wait_if_disabled holds automatic work while the gate is shut or the
// instrument's serial is on the pause list ("filters" -> "devices").
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/JsonText.h"
#include "files/DownloadGate.h"
#include "files/EventFlag.h"

namespace quillon {

// A wait of automatic work ended because its owner is stopping.
class StopRequested : public std::runtime_error {
 public:
  StopRequested() : std::runtime_error("stopping") {}
};

struct DavConfigSettings {
  // An "app" setting with its fallback; null: the process configuration.
  std::function<Json(const std::string& key, const Json& fallback)> configGet;
  double poll_interval = 2.0;   // seconds between two watcher passes
  double pause_retry = 3.0;     // seconds before a paused serial tries again
};

class DavConfigController : public DownloadGate {
 public:
  // The process's controller; the first call creates it (2.0 s passes) and
  // starts its watcher. Later calls return it, whatever they pass.
  static DavConfigController& instance(double poll_interval = 2.0);

  // Reads the settings once (the gate is right before this returns) and
  // starts the watcher thread.
  explicit DavConfigController(DavConfigSettings settings);
  ~DavConfigController() override;
  DavConfigController(const DavConfigController&) = delete;
  DavConfigController& operator=(const DavConfigController&) = delete;

  bool is_enabled() const;
  // Returns once automatic download is on and `serial` is not paused.
  // Throws StopRequested when `stop` is requested or the controller stops,
  // and the error of a malformed section.
  void wait_if_disabled(const std::string& serial, std::stop_token stop);
  void wait_if_disabled(const std::string& serial) override { wait_if_disabled(serial, std::stop_token()); }
  // A worker's reload event; set at every change of the filters until the
  // worker takes it back as it ends.
  void addReloadEvent(std::shared_ptr<EventFlag> event);
  void removeReloadEvent(const std::shared_ptr<EventFlag>& event);
  std::size_t reloadEventCount() const;
  // The filters as the watcher last saw them.
  Json fileFilter() const;
  // Called (on the watcher's thread) after every change of the age-clearing
  // settings ("storageClearing" -> "date"). Returns an id for removal; a
  // removal waits for a call in progress.
  int addAgeSettingListener(std::function<void()> listener);
  void removeAgeSettingListener(int id);
  double poll_interval() const { return settings_.poll_interval; }
  // Ends the watcher and releases every waiter (tests; the process's never stops).
  void stop();

 private:
  void _watch_config(std::stop_token stop);
  void apply_enabled();
  void compare_filters();
  void compare_age_setting();
  Json section() const;

  DavConfigSettings settings_;
  mutable std::mutex mutex_;  // guards enabled_, fileFilter_, reloadFileList_, stopped_
  std::condition_variable_any changed_;
  bool enabled_ = false;
  bool stopped_ = false;
  Json fileFilter_;
  Json ageSetting_;
  std::vector<std::shared_ptr<EventFlag>> reloadFileList_;
  std::mutex listenersMutex_;  // guards ageListeners_ and nextListener_; held while they are called
  std::vector<std::pair<int, std::function<void()>>> ageListeners_;
  int nextListener_ = 0;
  std::jthread thread_;
};

// Keeps a worker's reload event on the controller for as long as it lives.
class ReloadEventRegistration {
 public:
  ReloadEventRegistration(DavConfigController& controller, std::shared_ptr<EventFlag> event)
      : controller_(controller), event_(std::move(event)) {
    controller_.addReloadEvent(event_);
  }
  ~ReloadEventRegistration() { controller_.removeReloadEvent(event_); }
  ReloadEventRegistration(const ReloadEventRegistration&) = delete;
  ReloadEventRegistration& operator=(const ReloadEventRegistration&) = delete;

 private:
  DavConfigController& controller_;
  std::shared_ptr<EventFlag> event_;
};

}  // namespace quillon
