#include "links/MqttSession.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <algorithm>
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

// More than one pass of the network loop (100 ms).
constexpr std::chrono::milliseconds kHandOver{250};

std::string errno_text(int error) { return one_line(std::generic_category().message(error).c_str()); }

// `error`: errno right after the call that returned `rc`.
std::string failure_text(int rc, int error) {
  if (rc == MOSQ_ERR_ERRNO) return errno_text(error);
  // The library reads a reset and an end of stream alike.
  if (rc == MOSQ_ERR_CONN_LOST) return error == ECONNRESET ? errno_text(error) : "the broker closed the connection";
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
    // The thread does not wait for a resolver that hangs.
    if (lookup_) lookup_->cancel();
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
  auto ended = [&] { return answer_.has_value() || failure_.has_value() || abandoned_; };
  for (;;) {
    const auto dial = latest_dial_;
    auto deadline = dial + limit;
    // An address given up on hands over to the next within a loop pass.
    if (addresses_left_ > 0) deadline = std::max(deadline, dial + settings_.answer_limit + kHandOver);
    changed_.wait_until(lock, deadline, [&] { return ended() || latest_dial_ != dial; });
    // The next address of the round has its own time.
    if (ended() || latest_dial_ == dial) break;
  }
  Answer out;
  if (abandoned_ && !answer_) {
    out.outcome = Outcome::Abandoned;
  } else if (answer_) {
    out.outcome = *answer_ == 0 ? Outcome::Accepted : Outcome::Refused;
    out.code = *answer_;
  } else if (failure_) {
    out.outcome = Outcome::Failed;
    out.reason = *failure_;
  }
  return out;
}

void MqttSession::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (lookup_ && lookup_for_owner_) lookup_->cancel();
  }
  changed_.notify_all();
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
  Attempt attempt = begin_round(true);
  if (attempt.start != Start::Started) start_failure_ = attempt.reason;
  return attempt;
}

std::string MqttSession::attempt_name() const {
  return "MQTT connection to " + target_.host + ":" + std::to_string(target_.port) + " (" + dialled_ + ")";
}

MqttSession::Attempt MqttSession::begin_round(bool for_owner) {
  round_.clear();
  next_address_ = 0;
  auto lookup = std::make_shared<BrokerLookup>(target_.host);
  {
    std::lock_guard lock(mutex_);
    lookup_ = lookup;
    lookup_for_owner_ = for_owner;
    if (stop_ || (for_owner && abandoned_)) lookup->cancel();
  }
  std::optional<BrokerHostCheck> found = lookup->wait();
  {
    std::lock_guard lock(mutex_);
    lookup_.reset();
  }
  if (!found) return {Start::Abandoned, "the lookup of MQTT broker host " + target_.host + " was given up"};
  round_check_ = std::move(*found);
  const BrokerHostCheck& check = round_check_;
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
  const std::size_t n = std::min(check.addresses.size(), std::max<std::size_t>(settings_.max_addresses, 1));
  round_.assign(check.addresses.begin(), check.addresses.begin() + static_cast<std::ptrdiff_t>(n));
  return dial_next();
}

MqttSession::Attempt MqttSession::dial_next() {
  std::string failure = "MQTT broker host has no address left to try";
  while (more_addresses()) {
    dialled_ = round_[next_address_++];
    // Time has passed since the lookup: an interface may have this address now.
    if (!broker_address_still_allowed(round_check_, dialled_)) {
      log_.error(kBrokerHostBlocked, "(the broker's name led to " + dialled_ + "; not connected)");
      round_.clear();
      return {Start::Refused, kBrokerHostBlocked};
    }
    peer_answered_ = false;
    const int rc = mosquitto_connect_async(mosq_, dialled_.c_str(), target_.port, target_.keepalive_seconds);
    const int error = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
      {
        std::lock_guard lock(mutex_);
        awaiting_since_ = latest_dial_ = std::chrono::steady_clock::now();
        addresses_left_ = round_.size() - next_address_;
        last_warning_.clear();  // an earlier attempt's says nothing of this one
      }
      changed_.notify_all();
      return {Start::Started, ""};
    }
    failure = attempt_name() + " failed: " + failure_text(rc, error);
    if (more_addresses()) log_.warning(failure + "; trying the next address");
  }
  return {Start::Failed, failure};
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
  auto* s = static_cast<MqttSession*>(self);
  const std::string line = one_line(text);
  {
    std::lock_guard lock(s->mutex_);
    s->last_warning_ = line.substr(0, 300);
  }
  s->log_.warning("MQTT client: " + line);
}

std::string MqttSession::loop_failure_text(int rc, int error) {
  if (rc != MOSQ_ERR_TLS) return failure_text(rc, error);
  // The library's own line says what went wrong (a handshake cut short, a
  // certificate refused).
  std::lock_guard lock(mutex_);
  return last_warning_.empty() ? std::string("TLS failure") : "TLS failure: " + last_warning_;
}

std::optional<std::string> MqttSession::attempt_failure() {
  std::chrono::steady_clock::time_point since;
  {
    std::lock_guard lock(mutex_);
    if (!awaiting_since_) return std::nullopt;
    since = *awaiting_since_;
  }
  // The library notices none of this during a TLS handshake: it keeps
  // trying a socket that the peer refused or reset.
  if (const int fd = mosquitto_socket(mosq_); fd >= 0) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) {
      // A round-trip time is measured only from the peer's answer to the SYN.
      if (info.tcpi_state == TCP_ESTABLISHED || info.tcpi_rtt > 0) peer_answered_ = true;
      if (info.tcpi_state == TCP_CLOSE) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // The handshake may have read the error already.
        if (error == 0) error = peer_answered_ ? ECONNRESET : ECONNREFUSED;
        return errno_text(error);
      }
      // The broker's last answer (a refused login's CONNACK) may still wait
      // to be read: the library reads it first, and names the refusal.
      int unread = 0;
      if (info.tcpi_state == TCP_CLOSE_WAIT && (::ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)) {
        return std::string("the broker closed the connection");
      }
    }
  }
  if (std::chrono::steady_clock::now() - since < settings_.answer_limit) return std::nullopt;
  return "no answer from the broker within " + std::to_string(settings_.answer_limit.count()) + " ms" +
         (peer_answered_ ? "" : " (the TCP connection was never accepted)");
}

void MqttSession::shut_attempt_socket() {
  // Only this thread drives the client: the descriptor is still the library's.
  if (const int fd = mosquitto_socket(mosq_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool MqttSession::stopping() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool MqttSession::wait_for_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, delay, [&] { return stop_; });
}

void MqttSession::run() {
  // Why the link is down now; nothing while an attempt or the link is up.
  std::optional<std::string> failure = std::exchange(start_failure_, std::nullopt);
  for (;;) {
    if (stopping()) return;
    if (!failure) {
      const int rc = mosquitto_loop(mosq_, 100, 1);
      const int error = errno;
      failure = rc != MOSQ_ERR_SUCCESS ? std::optional(loop_failure_text(rc, error)) : attempt_failure();
      if (!failure) continue;
      connected_.store(false);
      bool during_attempt = false;
      {
        std::lock_guard lock(mutex_);
        during_attempt = awaiting_since_.has_value();
        awaiting_since_.reset();
      }
      if (during_attempt) shut_attempt_socket();
      // Another address of the name may answer: tried at once.
      if (during_attempt && more_addresses()) {
        log_.warning(attempt_name() + " failed: " + *failure + "; trying the next address");
        const Attempt next = dial_next();
        if (next.start == Start::Started) {
          failure.reset();
          continue;
        }
        failure = next.reason;
      }
    }
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      if (stop_ || disconnecting_) return;
      const bool first_attempt = !accepted_once_;
      // The owner's own wait reports a first round that ended without an answer.
      if (first_attempt && !answer_ && !failure_) failure_ = *failure;
      // A broker that refused the first login will refuse it again.
      if (first_attempt && ((answer_ && *answer_ != 0) || !retry_)) {
        changed_.notify_all();
        return;
      }
      delay = backoff_.next();
    }
    changed_.notify_all();
    log_.warning("MQTT broker link down (" + *failure + "), reconnecting in " + std::to_string(delay.count()) + " ms");
    if (wait_for_stop(delay)) return;
    const Attempt attempt = begin_round(false);
    failure = attempt.start == Start::Started ? std::nullopt : std::optional(attempt.reason);
  }
}

}  // namespace quillon
