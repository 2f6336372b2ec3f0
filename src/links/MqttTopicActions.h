#pragma once
// The two topic actions built on the topic broker: "addMqttTopic" sets a
// topic up (its requests judged with the adding client's rights),
// "deleteMqttTopic" removes one.
#include "UserInterface/Action.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "links/Mqtt.h"

namespace quillon {

class addMqttTopic : public Action {
 public:
  explicit addMqttTopic(Mqtt* mqtt);
  void execute(Request& request, const ActionArgs& args) override;
  Mqtt* mqtt;
};

class deleteMqttTopic : public Action {
 public:
  explicit deleteMqttTopic(Mqtt* mqtt);
  void execute(Request& request, const ActionArgs& args) override;
  Mqtt* mqtt;
};

// Appends "deleteMqttTopic", then "addMqttTopic", bound to `mq`; they stay
// through rebuilds of the table.
void registerMqttActions(InterpretInterface& manager, Mqtt& mq);

}  // namespace quillon
