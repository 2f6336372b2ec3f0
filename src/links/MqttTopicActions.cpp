/*
 * Request actions that add and delete MQTT topics through the Mqtt object given at registration,
 * which they hold by pointer and which must outlive them. Each checks its input step by step and
 * stops at the first failure, reported as text in request.errors.
 */
#include "links/MqttTopicActions.h"

#include "UserInterface/RequestSettings.h"

namespace quillon {
namespace {

constexpr const char* kNoBroker = "MQTT must be enabled to modify topics";

// Absent or non-object Params become an empty object, so callers can look up keys without a type
// check.
Json params_of(const Request& request) {
  auto it = request.command.find("Params");
  return it != request.command.end() && it->is_object() ? *it : Json::object();
}

}  // namespace

addMqttTopic::addMqttTopic(Mqtt* mq) : Action("requestActions.mqttTopic.addMqttTopic"), mqtt(mq) {
  name = "addMqttTopic";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void addMqttTopic::execute(Request& request, const ActionArgs&) {
  if (!mqtt) {
    request.errors.emplace_back(kNoBroker);
    return;
  }
  Json settings = params_of(request);
  if (settings.empty()) {
    request.errors.emplace_back("missing config param");
    return;
  }
  Json topic = settings.contains("Topic") ? settings["Topic"] : Json("main");
  // Taken out so that only the topic's configuration is passed on. The emptiness check ran
  // earlier, so Params holding just a Topic still get this far.
  settings.erase("Topic");
  if (!topic.is_string()) {
    request.errors.emplace_back("Invalid MQTT topic name");
    return;
  }
  const Json token = request.command.contains("token") ? request.command["token"] : Json();
  // Must precede parseChannelConfig, so refused settings never reach it; an absent token is passed
  // as null.
  if (auto refusal = mqtt->check_topic_requests(settings, request.clientIp, token)) {
    request.errors.push_back(*refusal);
    return;
  }
  try {
    mqtt->parseChannelConfig(settings, topic.get<std::string>());
  } catch (const MqttTopicRefused& e) {
    request.errors.emplace_back(e.what());
  }
}

deleteMqttTopic::deleteMqttTopic(Mqtt* mq) : Action("requestActions.mqttTopic.deleteMqttTopic"), mqtt(mq) {
  name = "deleteMqttTopic";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void deleteMqttTopic::execute(Request& request, const ActionArgs&) {
  request_logger().info("general", "executing delete mqqt topic");
  const Json params = params_of(request);
  const Json topic = params.contains("topic") ? params["topic"] : Json();
  if (!mqtt) {
    request.errors.emplace_back(kNoBroker);
    return;
  }
  if (!json_truthy(topic)) {
    request.errors.emplace_back("The \"topic\" parameter is missing");
    return;
  }
  // The type test comes first because get<std::string>() throws on a non-string; such a topic gets
  // the same error as an unsaved name.
  if (topic.is_string() && mqtt->isSavedTopic(topic.get<std::string>())) {
    mqtt->deleteChannel(topic.get<std::string>());
    request.add_to_Response(Json{{"Response", Json{{"message", "The topic has been deleted successfully"}}}});
  } else {
    request.errors.emplace_back("Error delete topic");
  }
}

void registerMqttActions(InterpretInterface& manager, Mqtt& mq) {
  manager.appendAction(std::make_shared<deleteMqttTopic>(&mq));
  manager.appendAction(std::make_shared<addMqttTopic>(&mq));
}

}  // namespace quillon
