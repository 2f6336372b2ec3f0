#include "links/Mqtt.h"

#include <mosquitto.h>

#include "UserInterface/ChannelAccess.h"
#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"
#include "links/MqttTimestamp.h"

namespace quillon {

bool is_publishable_topic(const std::string& name) {
  if (name.empty() || name.size() > kMqttTopicBytesLimit) return false;
  if (mosquitto_validate_utf8(name.c_str(), static_cast<int>(name.size())) != MOSQ_ERR_SUCCESS) return false;
  return mosquitto_pub_topic_check2(name.c_str(), name.size()) == MOSQ_ERR_SUCCESS;
}

Mqtt::Mqtt(InterpretInterface& managerIn, Config& cfg, MqttPublisherSettings publisherSettings, WorkerPool* workers,
           TokenManager* tokens, std::shared_ptr<Clock> clock, MqttTopicLimits limits)
    : ChannelBroker(managerIn, &publisher, std::move(clock), workers),
      publisher(std::move(publisherSettings)),
      config_(cfg),
      tokens_(tokens ? tokens : &TokenManager::instance()),
      limits_(limits) {
  // The loop exists from the start, so a topic added before the topic
  // thread runs is queued, not lost.
  setAsyncloop(&loop_);
}

Mqtt::~Mqtt() { setAsyncloop(nullptr); }

boost::asio::awaitable<void> Mqtt::periodic_sender(Json request, std::string channel, ChannelSchedulePtr schedule) {
  request_logger().info("general", "starting mqtt periodic sender on " + shown_text(channel) + " with " +
                                          capped_log_text(masked_text(request)));
  co_await ChannelBroker::periodic_sender(std::move(request), std::move(channel), std::move(schedule));
}

void Mqtt::preInterpret(Request& r) {
  r.disableEcho();
  ChannelBroker::preInterpret(r);
}

void Mqtt::postInterpret(Request& r) {
  r.add_to_Response(Json{{"timestamp", mqtt_timestamp(std::chrono::system_clock::now())}});
  ChannelBroker::postInterpret(r);
}

bool Mqtt::isSavedTopic(const std::string& name) const { return name != "version" && config_.getMqtt().contains(name); }

void Mqtt::parseChannelConfig(const Json& cfg, const std::string& channel) {
  if (channel == "version") throw MqttTopicRefused("The topic name \"version\" is reserved");
  if (channel.size() > kMqttTopicBytesLimit) {
    throw MqttTopicRefused("Invalid MQTT topic name: at most 65535 bytes are allowed (" + std::to_string(channel.size()) +
                           " given)");
  }
  if (!is_publishable_topic(channel)) throw MqttTopicRefused("Invalid MQTT topic name");
  if (!cfg.is_object()) throw MqttTopicRefused("The topic configuration must be an object");
  if (auto requests = cfg.find("Requests"); requests != cfg.end()) {
    if (!requests->is_array()) throw MqttTopicRefused("\"Requests\" must be a list");
    if (requests->size() > limits_.max_requests) {
      throw MqttTopicRefused("Too many requests in one topic (at most " + std::to_string(limits_.max_requests) + ")");
    }
    for (const auto& request : *requests) {
      auto name = request.is_object() ? request.find("Request") : request.end();
      if (!request.is_object() || name == request.end() || !name->is_string()) {
        throw MqttTopicRefused("Each request of a topic must be an object with a \"Request\" name");
      }
    }
  }
  if (!isSavedTopic(channel) && config_.getMqtt().size() >= limits_.max_topics) {
    throw MqttTopicRefused("Too many MQTT topics (at most " + std::to_string(limits_.max_topics) + ")");
  }
  // Saved as kept: without credentials, so a run never carries one either.
  const Json clean = without_credentials(cfg);
  ChannelBroker::parseChannelConfig(clean, channel);
  config_.setMqtt(clean, channel);
}

void Mqtt::deleteChannel(const std::string& channelToDelete) {
  if (!config_.removeMqtt(channelToDelete)) throw std::out_of_range("MQTT topic " + channelToDelete + " not saved");
  ChannelBroker::deleteChannel(channelToDelete);
}

void Mqtt::restore_topics() {
  Json saved = config_.getMqtt();
  request_logger().info("general", "mqttconfig " + masked_text(saved));
  for (auto& [name, cfg] : saved.items()) {
    if (name == "version") continue;
    try {
      parseChannelConfig(cfg, name);
    } catch (const std::exception& e) {
      request_logger().error("Skipping saved MQTT topic \"" + shown_text(name) + "\":", e.what());
    }
  }
}

std::optional<std::string> Mqtt::check_topic_requests(const Json& cfg, const std::optional<std::string>& clientIp,
                                                      const Json& token) {
  const bool signedIn = token.is_string() && tokens_->validate_token(token.get<std::string>());
  return judge_channel_requests(manager, *tokens_, cfg, clientIp, signedIn);
}

}  // namespace quillon
