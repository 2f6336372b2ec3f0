#include "links/MqttPublisher.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"
#include "core/Trim.h"
#include "host/BrokerAddress.h"
#include "requestActions/MqttTlsFiles.h"

namespace quillon {
namespace fs = std::filesystem;
namespace {

// The whole file as the password; missing or unreadable counts as empty.
std::string read_password(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string text_form(const Json& value) { return value.is_string() ? value.get<std::string>() : to_reply_text(value); }

std::string library_text(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::generic_category().message(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttPublisher::MqttPublisher(MqttPublisherSettings settings) : settings_(std::move(settings)) {}

MqttPublisher::~MqttPublisher() {
  std::lock_guard control(controlMutex_);
  install(nullptr);
}

LoggerClass& MqttPublisher::log() const { return settings_.log ? *settings_.log : request_logger(); }

void MqttPublisher::install(std::shared_ptr<MqttSession> next) {
  std::lock_guard lock(sessionMutex_);
  if (session_) session_->stop_loop();
  session_ = std::move(next);  // the old client is freed here, its thread joined
}

void MqttPublisher::configure(MqttSession& session, const Json& cfg, const std::string& verify_host) {
  mosquitto* mosq = session.handle();
  const std::string username = cfg.contains("username") ? text_form(cfg["username"]) : std::string();
  const std::string password = read_password(settings_.files.password);
  // Nothing at all: an anonymous login.
  if (!username.empty() || !password.empty()) {
    int rc = mosquitto_username_pw_set(mosq, username.c_str(), password.empty() ? nullptr : password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) throw std::invalid_argument("MQTT user name not usable: " + library_text(rc));
  }
  if (!json_truthy(cfg.value("ssl", Json(false)))) return;
  // The connection goes to the checked address; the certificate is checked
  // against the configured name, in a context of our own.
  TlsContext context = mqtt_tls_context(mqtt_tls_files(settings_.files), verify_host);
  int rc = mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, context.get());
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("MQTT TLS set-up failed: " + library_text(rc));
}

void MqttPublisher::connect() {
  std::lock_guard control(controlMutex_);
  connect_locked();
}

void MqttPublisher::interrupt() {
  interrupts_.fetch_add(1);
  std::lock_guard lock(sessionMutex_);
  if (session_) session_->abandon();
}

void MqttPublisher::connect_locked() {
  const std::uint64_t interrupts = interrupts_.load();
  log().info("general", "creating mqtt publisher");
  {
    std::lock_guard lock(sessionMutex_);
    connResult_.reset();
  }
  const Json cfg = settings_.broker_settings ? settings_.broker_settings() : Json::object();
  auto session = std::make_shared<MqttSession>(settings_.session, log());
  install(session);
  // An interrupt that came before the new client was in place.
  if (interrupts_.load() != interrupts) session->abandon();

  const Json hostValue = cfg.is_object() && cfg.contains("host") ? cfg["host"] : Json("");
  if (!json_truthy(hostValue)) throw std::invalid_argument("MQTT broker host is empty");
  if (!hostValue.is_string()) throw std::invalid_argument("MQTT broker host must be a text");
  const std::string host = trim(hostValue.get<std::string>());
  if (host.empty()) throw std::invalid_argument("MQTT broker host is empty");
  // Never dialled nor logged whole (a hand-edited settings file).
  if (host.size() > kBrokerHostBytesLimit) throw std::invalid_argument(broker_host_too_long_text(host.size()));
  const Json portValue = cfg.is_object() && cfg.contains("port") ? cfg["port"] : Json(1883);
  const auto port = broker_port(portValue);
  if (!port) throw std::invalid_argument(kBrokerPortInvalid);
  configure(*session, cfg.is_object() ? cfg : Json::object(), host);

  const MqttSession::Attempt attempt = session->connect_to({host, *port, settings_.keepalive_seconds});
  if (attempt.start == MqttSession::Start::Refused) throw std::invalid_argument(attempt.reason);
  // Also after a failed first attempt (or lookup): the link may come up later.
  session->start_loop(true);
  if (attempt.start == MqttSession::Start::Abandoned) {
    log().info("general", "MQTT connection to " + host + ":" + std::to_string(*port) +
                              " left to the next settings change during the lookup");
    return;
  }
  log().info("general", "mqtt publisher created on " + host + ":" + std::to_string(*port) + " with result " +
                            (attempt.start == MqttSession::Start::Started ? std::string("0") : attempt.reason));
  if (attempt.start != MqttSession::Start::Started) throw std::runtime_error(attempt.reason);
  MqttSession::Answer answer = session->wait_for_answer(settings_.ack_timeout);
  switch (answer.outcome) {
    case MqttSession::Outcome::Accepted: {
      std::lock_guard lock(sessionMutex_);
      connResult_ = answer.code;
      return;
    }
    case MqttSession::Outcome::Refused: {
      {
        std::lock_guard lock(sessionMutex_);
        connResult_ = answer.code;
      }
      session->stop_loop();
      throw std::runtime_error("MQTT connection failed with result code " + std::to_string(answer.code));
    }
    case MqttSession::Outcome::Failed:
      throw std::runtime_error("MQTT connection to " + host + ":" + std::to_string(*port) + " failed: " +
                               answer.reason);
    case MqttSession::Outcome::TimedOut:
      throw std::runtime_error("MQTT connection timeout — broker did not respond");
    case MqttSession::Outcome::Abandoned:
      // The next change brings the link where the settings are now.
      log().info("general", "MQTT connection attempt to " + host + ":" + std::to_string(*port) +
                                " left to the next settings change");
      return;
  }
}

void MqttPublisher::close() {
  std::lock_guard control(controlMutex_);
  close_locked();
}

void MqttPublisher::close_locked() {
  std::shared_ptr<MqttSession> session;
  {
    std::lock_guard lock(sessionMutex_);
    session = session_;
  }
  if (!session) return;
  session->disconnect(settings_.disconnect_grace);
  // The closed client goes with its socket (an attempt under way included);
  // an idle one takes the publications that still come, and drops them.
  std::shared_ptr<MqttSession> idle;
  try {
    idle = std::make_shared<MqttSession>(settings_.session, log());
  } catch (const std::exception& e) {
    log().error("MQTT: no idle client after the close:", e.what());  // publications then fail, with that reason
  }
  install(std::move(idle));
}

void MqttPublisher::restart() {
  // One lock across both: a close of another thread never lands between.
  std::lock_guard control(controlMutex_);
  close_locked();
  connect_locked();
}

void MqttPublisher::publish(const std::string& msg, const std::string& topic) {
  std::lock_guard lock(sessionMutex_);
  if (!session_) throw std::runtime_error("There is no MQTT client: the broker connection was never opened");
  session_->publish(topic, msg);
}

boost::asio::awaitable<void> MqttPublisher::send(std::string data, std::string channel) {
  publish(data, channel);
  co_return;
}

bool MqttPublisher::connected() const {
  std::lock_guard lock(sessionMutex_);
  return session_ && session_->connected();
}

long MqttPublisher::acknowledgements() const {
  std::lock_guard lock(sessionMutex_);
  return session_ ? session_->acknowledgements() : 0;
}

std::optional<int> MqttPublisher::connResult() const {
  std::lock_guard lock(sessionMutex_);
  return connResult_;
}

}  // namespace quillon
