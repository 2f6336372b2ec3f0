#pragma once
// Collaborators of a Device in tests: a recording live-value sink, a cloud
// relay link that is told when it connects, a polling clock on virtual time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Device/CloudRelayLink.h"
#include "Device/ConnectedDevices.h"
#include "Device/DeviceServices.h"
#include "Device/DeviceTestLog.h"
#include "Device/MeasurementSink.h"
#include "Device/PollClock.h"
#include "Measurement/Measurement.h"

namespace quillon::test {

// Everything a device hands to the live values, in order, as one timeline:
// "R" a queued record, "G" a gap second, "L" a latest record set, "D" a lost
// notice, and the clock adds "S<seconds>" for each sleep.
class RecordingSink : public MeasurementSink {
 public:
  void put(std::shared_ptr<Measurement> record) override {
    std::function<void(int)> hook;
    int n;
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
      timeline_.push_back("R");
      n = static_cast<int>(records_.size());
      hook = on_record;
    }
    if (hook) hook(n);
    changed_.notify_all();
  }
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override {
    std::lock_guard lock(mutex_);
    latest_[serial] = std::move(record);
    timeline_.push_back("L");
  }
  void putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) override {
    std::lock_guard lock(mutex_);
    if (!value) ++gaps_[serial];
    timeline_.push_back("G");
  }
  void disconnected(const std::string& serial) override {
    {
      std::lock_guard lock(mutex_);
      lost_.push_back(serial);
      timeline_.push_back("D");
    }
    changed_.notify_all();
  }
  void note(const std::string& event) {
    std::lock_guard lock(mutex_);
    timeline_.push_back(event);
  }

  // Waits (at most `limit`, a safety net only) until `ready` holds.
  bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready_locked(ready); });
  }
  bool wait_records(std::size_t n) {
    return wait_for([&] { return records_.size() >= n; });
  }
  bool wait_records_of(const std::string& serial, std::size_t n) {
    return wait_for([&] {
      return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                    [&](const auto& r) { return r->serial() == serial; })) >= n;
    });
  }
  bool wait_lost() {
    return wait_for([&] { return !lost_.empty(); });
  }
  void poke() { changed_.notify_all(); }

  std::vector<std::shared_ptr<Measurement>> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::shared_ptr<Measurement> latest(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = latest_.find(serial);
    return it == latest_.end() ? nullptr : it->second;
  }
  int gaps(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = gaps_.find(serial);
    return it == gaps_.end() ? 0 : it->second;
  }
  std::vector<std::string> lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  std::vector<std::string> timeline() const {
    std::lock_guard lock(mutex_);
    return timeline_;
  }

  // Called after each queued record with the count so far (outside the lock).
  std::function<void(int)> on_record;

 private:
  bool ready_locked(const std::function<bool()>& ready) {
    // `ready` reads the fields directly; the lock is held.
    return ready();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Measurement>> records_;
  std::map<std::string, std::shared_ptr<Measurement>> latest_;
  std::map<std::string, int> gaps_;
  std::vector<std::string> lost_;
  std::vector<std::string> timeline_;
};

class FakeRelayLink : public CloudRelayLink {
 public:
  void close() override {
    std::lock_guard lock(mutex_);
    ++closes;
  }
  bool isConnected() const override { return connected; }
  std::atomic<bool> connected{false};
  int closes = 0;

 private:
  std::mutex mutex_;
};

// Monotonic time that moves only when told to: sleeps advance it at once.
class VirtualClock : public PollClock {
 public:
  explicit VirtualClock(RecordingSink* timeline = nullptr) : timeline_(timeline) {}
  double now() override {
    std::lock_guard lock(mutex_);
    return t_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    t_ += seconds;
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable&, double seconds,
            const std::function<bool()>& done) override {
    int n;
    std::function<void(int, double)> hook;
    {
      std::lock_guard guard(mutex_);
      t_ += seconds > 0 ? seconds : 0;
      sleeps_.push_back(seconds);
      n = static_cast<int>(sleeps_.size());
      hook = on_sleep;
    }
    if (timeline_) timeline_->note("S" + std::to_string(seconds));
    // Outside the device's lock: the hook may tear the device down.
    lock.unlock();
    if (hook) hook(n, seconds);
    std::this_thread::yield();
    lock.lock();
    (void)done;
  }
  // Called on the polling thread at each sleep with its number (from 1).
  std::function<void(int, double)> on_sleep;
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  double t_ = 1000.0;
  std::vector<double> sleeps_;
  RecordingSink* timeline_;
};

// A device's world in one object; `services()` wires it up.
struct DeviceWorld {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ConnectedDevices registry;
  CaptureLog log;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(sink.get());
  std::vector<std::chrono::milliseconds> pauses;
  std::mutex pauses_mutex;
  bool nerida = true;
  std::vector<std::shared_ptr<FakeRelayLink>> relays;
  std::vector<std::string> relay_args;

  DeviceServices services() {
    DeviceServices s;
    s.sink = sink;
    s.registry = &registry;
    s.neridaEnabled = [this] { return nerida; };
    s.cloudRelay = [this](std::shared_ptr<connectionHelper>, const std::string& serial, const std::string& type) {
      auto link = std::make_shared<FakeRelayLink>();
      relays.push_back(link);
      relay_args.push_back(serial + "/" + type);
      return link;
    };
    s.clock = clock;
    s.log = &log;
    s.protocol.log = &log;
    s.protocol.sleeper = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(pauses_mutex);
      pauses.push_back(d);
    };
    return s;
  }
};

}  // namespace quillon::test
