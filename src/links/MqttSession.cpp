#include "links/MqttSession.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/Logger.h"
#include "host/BrokerAddress.h"

namespace quillon {
namespace {

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Library text reaches a log line as one line.
std::string one_line(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
  }
  return out;
}

std::string failure_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return one_line(std::generic_category().message(errno).c_str());
  return one_line(mosquitto_strerror(rc));
}

}  // namespace

MqttSession::MqttSession(Settings settings, LoggerClass& log)
    : settings_(settings), log_(log), backoff_(settings.reconnect) {
  init_library();
  // No client id: the broker assigns one; a clean session.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (!mosq_) throw std::runtime_error("could not create an MQTT client");
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_with_flags_callback_set(mosq_, &MqttSession::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttSession::on_disconnect);
  mosquitto_publish_callback_set(mosq_, &MqttSession::on_publish);
  mosquitto_log_callback_set(mosq_, &MqttSession::on_log);
}

MqttSession::~MqttSession() {
  stop_loop();
  mosquitto_destroy(mosq_);
}

void MqttSession::start_loop(bool retry) {
  if (thread_.joinable()) return;
  retry_ = retry;
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void MqttSession::stop_loop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  connected_.store(false);
}

int MqttSession::attempts() const {
  std::lock_guard lock(mutex_);
  return backoff_.attempt();
}

MqttSession::Answer MqttSession::wait_for_answer(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return answer_.has_value() || failure_.has_value(); });
  Answer out;
  if (answer_) {
    out.outcome = *answer_ == 0 ? Outcome::Accepted : Outcome::Refused;
    out.code = *answer_;
  } else if (failure_) {
    out.outcome = Outcome::Failed;
    out.reason = *failure_;
  }
  return out;
}

void MqttSession::disconnect(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    disconnecting_ = true;
  }
  if (thread_.joinable() && mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, grace, [&] { return !connected_.load(); });
  }
  stop_loop();
}

bool MqttSession::publish(const std::string& topic, const std::string& payload) {
  if (!connected_.load()) return false;
  if (unsent_.load() >= settings_.max_unsent) {
    if (!drop_logged_.exchange(true)) {
      log_.warning("MQTT publications dropped: the broker link is not keeping up");
    }
    return false;
  }
  int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  unsent_.fetch_add(1);
  return true;
}

MqttSession::Attempt MqttSession::connect_to(const Target& target) {
  target_ = target;
  return begin_connection();
}

MqttSession::Attempt MqttSession::begin_connection() {
  const BrokerHostCheck check = check_broker_host(Json(target_.host));
  switch (check.verdict) {
    case BrokerHostVerdict::Accepted: break;
    case BrokerHostVerdict::Empty: return {Start::Refused, "MQTT broker host is empty"};
    case BrokerHostVerdict::Blocked:
      log_.error(kBrokerHostBlocked, "(the broker's name led to " + check.refused_address + "; not connected)");
      return {Start::Refused, kBrokerHostBlocked};
    case BrokerHostVerdict::AcceptedUnresolved:
    case BrokerHostVerdict::LookupFailed: {
      const std::string text = broker_lookup_failure_text(check);
      log_.warning(text);
      return {Start::LookupFailed, text};
    }
  }
  const std::string& address = check.addresses.front();
  const int rc = mosquitto_connect_async(mosq_, address.c_str(), target_.port, target_.keepalive_seconds);
  if (rc == MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mutex_);
    awaiting_since_ = std::chrono::steady_clock::now();
    return {Start::Started, ""};
  }
  return {Start::Failed, "MQTT connection to " + target_.host + ":" + std::to_string(target_.port) + " (" + address +
                             ") failed: " + failure_text(rc)};
}

void MqttSession::on_connect(mosquitto*, void* self, int rc, int) {
  auto* s = static_cast<MqttSession*>(self);
  if (rc == 0) {
    s->log_.info("general", "Connected successfully ✅");
  } else {
    s->log_.error("Connection failed with result code " + std::to_string(rc) + ": " +
                  one_line(mosquitto_connack_string(rc)));
  }
  {
    std::lock_guard lock(s->mutex_);
    s->awaiting_since_.reset();
    if (!s->answer_) s->answer_ = rc;
    if (rc == 0) {
      s->accepted_once_ = true;
      s->backoff_.reset();
      s->unsent_.store(0);
      s->drop_logged_.store(false);
      s->acks_.fetch_add(1);
      s->connected_.store(true);
    }
  }
  s->changed_.notify_all();
}

void MqttSession::on_disconnect(mosquitto*, void* self, int) {
  auto* s = static_cast<MqttSession*>(self);
  s->connected_.store(false);
  { std::lock_guard lock(s->mutex_); }
  s->changed_.notify_all();
}

void MqttSession::on_publish(mosquitto*, void* self, int) {
  auto* s = static_cast<MqttSession*>(self);
  std::size_t current = s->unsent_.load();
  while (current > 0 && !s->unsent_.compare_exchange_weak(current, current - 1)) {
  }
}

void MqttSession::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR && level != MOSQ_LOG_WARNING) return;
  static_cast<MqttSession*>(self)->log_.warning("MQTT client: " + one_line(text));
}

bool MqttSession::answer_overdue() {
  std::lock_guard lock(mutex_);
  if (!awaiting_since_ || std::chrono::steady_clock::now() - *awaiting_since_ < settings_.answer_limit) return false;
  awaiting_since_.reset();
  return true;
}

bool MqttSession::wait_for_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, delay, [&] { return stop_; });
}

void MqttSession::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    const int rc = mosquitto_loop(mosq_, 100, 1);
    const bool overdue = rc == MOSQ_ERR_SUCCESS && answer_overdue();
    if (rc == MOSQ_ERR_SUCCESS && !overdue) continue;
    const std::string failure = overdue ? "no answer from the broker within " +
                                              std::to_string(settings_.answer_limit.count()) + " ms"
                                        : failure_text(rc);
    connected_.store(false);
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      if (stop_ || disconnecting_) return;
      const bool first_attempt = !accepted_once_;
      // The owner's own wait reports a first attempt without an answer.
      if (first_attempt && !answer_ && !failure_ && !overdue) failure_ = failure;
      // A broker that refused the first login will refuse it again.
      if (first_attempt && ((answer_ && *answer_ != 0) || !retry_)) {
        changed_.notify_all();
        return;
      }
      delay = backoff_.next();
    }
    changed_.notify_all();
    log_.warning("MQTT broker link down (" + failure + "), reconnecting in " +
                 std::to_string(delay.count()) + " ms");
    if (wait_for_stop(delay)) return;
    // A failure shows in the next loop pass (no connection), a refused
    // address and a failed lookup too.
    begin_connection();
  }
}

}  // namespace quillon
