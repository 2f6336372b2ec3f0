/*
 * The constructor connects and returns only once the broker has confirmed the subscription, so
 * whatever is published afterwards can be waited for. Callbacks on the library's network thread
 * append messages under a mutex and wake the waiters. The test's thread reads copies, or runs its
 * condition under that same mutex.
 */
#pragma once
// The test's own MQTT subscriber (libmosquitto, its own network thread):
// subscribes to every topic on a broker's plain watch port and keeps what
// arrives, for the test to wait on. Only programs that link libmosquitto
// include it.
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon::test {

struct MqttReceived {
  std::string topic;
  std::string payload;
  // Taken when the callback ran on the network thread, not when the message was published.
  std::chrono::steady_clock::time_point at;
};

class MqttTestSubscriber {
 public:
  explicit MqttTestSubscriber(int port, const std::string& filter = "#", const std::string& address = "127.0.0.1") {
    mosquitto_lib_init();
    // A null id with a clean session lets several subscribers share a broker, and `this` comes
    // back as `self` in the callbacks.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) throw std::runtime_error("mosquitto_new failed");
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      auto* s = static_cast<MqttTestSubscriber*>(self);
      // Subscribing from the connect callback renews the subscription after a reconnect, since a
      // clean session keeps none.
      if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<MqttTestSubscriber*>(self);
      std::lock_guard lock(s->mutex_);
      s->subscribed_ = true;
      s->changed_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* s = static_cast<MqttTestSubscriber*>(self);
      std::lock_guard lock(s->mutex_);
      // The payload is not a terminated string, so its length decides; zero bytes inside it are
      // kept.
      s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen),
                              std::chrono::steady_clock::now()});
      s->changed_.notify_all();
    });
    // Must be set before the network thread starts, as the connect callback reads it there without
    // the lock.
    filter_ = filter;
    if (mosquitto_connect(mosq_, address.c_str(), port, 30) != MOSQ_ERR_SUCCESS) throw std::runtime_error("subscriber connect failed");
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscribed_; })) {
      throw std::runtime_error("subscriber not subscribed");
    }
  }
  ~MqttTestSubscriber() {
    // The order matters: disconnecting lets the network loop end, loop_stop joins its thread, and
    // only then may the handle that thread uses be destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  MqttTestSubscriber(const MqttTestSubscriber&) = delete;
  MqttTestSubscriber& operator=(const MqttTestSubscriber&) = delete;

  // Waits (a safety net of `limit` only) until `done` holds for what arrived.
  bool wait(const std::function<bool(const std::vector<MqttReceived>&)>& done,
            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // `done` runs with `mutex_` held, so it must look only at the vector it is given; calling
    // messages(), on() or clear() from it would deadlock.
    return changed_.wait_for(lock, limit, [&] { return done(messages_); });
  }
  // Counts what arrived since the last clear(), so `n` is a total and not a number of further
  // messages.
  bool wait_count(std::size_t n, const std::string& topic, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait([&](const std::vector<MqttReceived>& all) { return count_in(all, topic) >= n; }, limit);
  }
  std::vector<MqttReceived> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<MqttReceived> on(const std::string& topic) const {
    std::vector<MqttReceived> out;
    for (auto& m : messages()) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }
  // Compares whole topics without wildcards: "a/b" does not count "a/b/c".
  static std::size_t count_in(const std::vector<MqttReceived>& all, const std::string& topic) {
    std::size_t n = 0;
    for (auto& m : all) n += m.topic == topic;
    return n;
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool subscribed_ = false;
  std::vector<MqttReceived> messages_;
};

}  // namespace quillon::test
