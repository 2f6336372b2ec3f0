/*
 * Polls the "autoDownload" settings on one thread and passes changes on to the workers. Each pass
 * compares a fresh read with the values kept under mutex_, then opens or shuts the gate, sets the
 * reload events or calls the age listeners. Workers block in wait_if_disabled, which the watcher
 * wakes through changed_ when the gate opens. Listeners have a mutex of their own, so they run
 * without mutex_ held.
 */
#include "autoFileDownload/DavConfigController.h"

#include <atomic>
#include <chrono>

#include "core/Config.h"
#include "core/ThreadJoin.h"

namespace quillon {
namespace {

// Fractions of a millisecond are cut off: 2.5 gives 2500 ms, 0.0004 gives 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

// Gives null both for a missing "date" and for a malformed level above it, so compare_age_setting
// sees no change between the two.
Json age_setting_of(const Json& autoDownload) {
  if (!autoDownload.is_object()) return nullptr;
  const Json clearing = autoDownload.value("storageClearing", Json::object());
  return clearing.is_object() ? clearing.value("date", Json()) : Json();
}

}  // namespace

DavConfigController& DavConfigController::instance(double poll_interval) {
  static std::mutex creation;
  static std::atomic<DavConfigController*> made{nullptr};
  if (DavConfigController* existing = made.load()) return *existing;
  std::lock_guard lock(creation);
  // Another thread may have created the controller while this one waited for the lock.
  if (DavConfigController* existing = made.load()) return *existing;
  DavConfigSettings settings;
  settings.poll_interval = poll_interval;
  // Never destroyed: the watcher runs until the process ends.
  auto* created = new DavConfigController(std::move(settings));
  made.store(created);
  return *created;
}

DavConfigController::DavConfigController(DavConfigSettings settings) : settings_(std::move(settings)) {
  if (!settings_.configGet) {
    settings_.configGet = [](const std::string& key, const Json& fallback) { return config().get(key, fallback); };
  }
  const Json autoDownload = section();
  enabled_ = autoDownload.is_object() && json_truthy(autoDownload.value("enabled", Json(false)));
  fileFilter_ = autoDownload.is_object() ? autoDownload.value("filters", Json::object()) : Json::object();
  ageSetting_ = age_setting_of(autoDownload);
  // Started last: the watcher compares against the fields set above, and would otherwise report a
  // change on its first pass.
  thread_ = std::jthread([this](std::stop_token stop) { _watch_config(stop); });
}

DavConfigController::~DavConfigController() { stop(); }

void DavConfigController::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a waiter that has just tested its condition can't miss the
    // notification.
    stopped_ = true;
  }
  changed_.notify_all();
  // The token also cuts short the watcher's sleep, so the join doesn't wait out a poll interval.
  thread_.request_stop();
  join_unless_self(thread_);
}

Json DavConfigController::section() const { return settings_.configGet("autoDownload", Json::object()); }

bool DavConfigController::is_enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

Json DavConfigController::fileFilter() const {
  std::lock_guard lock(mutex_);
  return fileFilter_;
}

void DavConfigController::addReloadEvent(std::shared_ptr<EventFlag> event) {
  std::lock_guard lock(mutex_);
  reloadFileList_.push_back(std::move(event));
}

void DavConfigController::removeReloadEvent(const std::shared_ptr<EventFlag>& event) {
  std::lock_guard lock(mutex_);
  // Matches by pointer, so other workers' events stay.
  std::erase(reloadFileList_, event);
}

std::size_t DavConfigController::reloadEventCount() const {
  std::lock_guard lock(mutex_);
  return reloadFileList_.size();
}

void DavConfigController::apply_enabled() {
  const Json autoDownload = section();
  if (!autoDownload.is_object()) throw std::runtime_error("autoDownload is not a map");
  const bool on = json_truthy(autoDownload.value("enabled", Json(false)));
  {
    std::lock_guard lock(mutex_);
    enabled_ = on;
  }
  // Only opening the gate needs a wake-up; waiters have nothing to do when it shuts.
  if (on) changed_.notify_all();
}

void DavConfigController::compare_filters() {
  const Json autoDownload = section();
  if (!autoDownload.is_object()) throw std::runtime_error("autoDownload is not a map");
  Json filters = autoDownload.value("filters", Json::object());
  std::vector<std::shared_ptr<EventFlag>> events;
  {
    std::lock_guard lock(mutex_);
    if (json_equal(filters, fileFilter_)) return;
    fileFilter_ = std::move(filters);
    // Copied so that the events are set after the mutex is released; the shared pointers keep them
    // alive if a worker leaves meanwhile.
    events = reloadFileList_;
  }
  for (const auto& event : events) event->set();
}

int DavConfigController::addAgeSettingListener(std::function<void()> listener) {
  std::lock_guard lock(listenersMutex_);
  ageListeners_.emplace_back(nextListener_, std::move(listener));
  // Ids count up from 0 and are not reused after a removal.
  return nextListener_++;
}

void DavConfigController::removeAgeSettingListener(int id) {
  std::lock_guard lock(listenersMutex_);
  std::erase_if(ageListeners_, [id](const auto& entry) { return entry.first == id; });
}

void DavConfigController::compare_age_setting() {
  Json age = age_setting_of(section());
  {
    std::lock_guard lock(mutex_);
    if (json_equal(age, ageSetting_)) return;
    ageSetting_ = std::move(age);
  }
  // A listener must not add or remove listeners: this mutex is held during the calls and is not
  // recursive. The new setting is already stored, so a listener that throws is not called again
  // until the next change.
  std::lock_guard lock(listenersMutex_);
  for (const auto& [id, listener] : ageListeners_) {
    try {
      listener();
    } catch (...) {
      // A listener reports its own failures.
    }
  }
}

void DavConfigController::_watch_config(std::stop_token stop) {
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  while (!stop.stop_requested()) {
    // A malformed section leaves the gate and the filters as they were.
    try {
      apply_enabled();
    } catch (...) {
    }
    try {
      compare_filters();
    } catch (...) {
    }
    try {
      compare_age_setting();
    } catch (...) {
    }
    std::unique_lock lock(sleep_mutex);
    // The predicate is never true, so the sleep ends only with the interval or a stop request.
    sleeper.wait_for(lock, stop, millis(settings_.poll_interval), [] { return false; });
  }
}

void DavConfigController::wait_if_disabled(const std::string& serial, std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, stop, [this] { return enabled_ || stopped_; });
      if (stopped_ || stop.stop_requested()) throw StopRequested();
    }
    // Read afresh rather than from fileFilter_, so a changed pause list counts before the
    // watcher's next pass.
    const Json autoDownload = section();
    if (!autoDownload.is_object()) throw std::runtime_error("the autoDownload setting is not a map");
    const Json filters = autoDownload.value("filters", Json::object());
    if (!filters.is_object()) throw std::runtime_error("the autoDownload filters are not a map");
    const Json paused = filters.value("devices", Json::array());
    bool listed = false;
    if (paused.is_array()) {
      for (const auto& entry : paused) listed = listed || (entry.is_string() && entry.get<std::string>() == serial);
    } else {
      throw std::runtime_error("the autoDownload pause list is not a list");
    }
    if (!listed) return;
    std::unique_lock lock(mutex_);
    // Only a stop ends this wait early. Afterwards the loop begins at the gate again, which may
    // have shut in the meantime.
    changed_.wait_for(lock, stop, millis(settings_.pause_retry), [this] { return stopped_; });
    if (stopped_ || stop.stop_requested()) throw StopRequested();
  }
}

}  // namespace quillon
