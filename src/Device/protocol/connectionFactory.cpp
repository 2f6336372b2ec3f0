#include "Device/protocol/connectionFactory.h"

#include <utility>
#include <vector>

#include "Device/protocol/RZ410ConnectionHelper.h"
#include "Device/protocol/RZ415ConnectionHelper.h"
#include "Device/protocol/RZ520ConnectionHelper.h"
#include "Device/protocol/RZ630ConnectionHelper.h"
#include "Device/protocol/RZ740ConnectionHelper.h"
#include "Device/protocol/RZ745ConnectionHelper.h"
#include "Device/protocol/RZ860ConnectionHelper.h"
#include "Device/protocol/RZ865ConnectionHelper.h"
#include "Device/protocol/RZ870ConnectionHelper.h"
#include "Device/protocol/RZ875ConnectionHelper.h"
#include "core/Logger.h"

namespace quillon {
namespace {

template <class Helper>
connectionFactory::Entry entry(const char* name) {
  return {name, [](std::shared_ptr<ConnectionInterface> link, std::shared_ptr<LogEnabler> logController,
                   ProtocolOptions options) -> std::shared_ptr<connectionHelper> {
            return std::make_shared<Helper>(std::move(link), std::move(logController), std::move(options));
          }};
}

}  // namespace

connectionFactory::connectionFactory() {
  const std::vector<std::pair<std::vector<std::string>, Entry>> helper_definitions = {
      {{"415"}, entry<RZ415ConnectionHelper>("RZ415ConnectionHelper")},
      {{"630"}, entry<RZ630ConnectionHelper>("RZ630ConnectionHelper")},
      {{"870"}, entry<RZ870ConnectionHelper>("RZ870ConnectionHelper")},
      {{"875"}, entry<RZ875ConnectionHelper>("RZ875ConnectionHelper")},
      {{"520"}, entry<RZ520ConnectionHelper>("RZ520ConnectionHelper")},
      {{"865"}, entry<RZ865ConnectionHelper>("RZ865ConnectionHelper")},
      {{"860"}, entry<RZ860ConnectionHelper>("RZ860ConnectionHelper")},
      {{"410"}, entry<RZ410ConnectionHelper>("RZ410ConnectionHelper")},
      {{"740"}, entry<RZ740ConnectionHelper>("RZ740ConnectionHelper")},
      {{"745"}, entry<RZ745ConnectionHelper>("RZ745ConnectionHelper")},
  };
  for (const auto& [codes, helper] : helper_definitions) {
    for (const auto& code : codes) helper_map_[code] = helper;
  }
}

const std::shared_ptr<LogEnabler>& connectionFactory::default_log_controller() {
  static const std::shared_ptr<LogEnabler> shared = std::make_shared<LogEnabler>();
  return shared;
}

std::string connectionFactory::class_name(const std::string& device_type) const {
  auto found = helper_map_.find(device_type);
  return found == helper_map_.end() ? std::string() : found->second.className;
}

std::shared_ptr<connectionHelper> connectionFactory::createConnection(
    const std::string& device_type, std::shared_ptr<ConnectionInterface> connectionInterface,
    std::shared_ptr<LogEnabler> logController, ProtocolOptions options) {
  if (!logController) logController = default_log_controller();
  LoggerClass& log = options.log ? *options.log : logger();
  std::shared_ptr<connectionHelper> helper;
  auto found = helper_map_.find(device_type);
  if (found == helper_map_.end()) {
    log.warning("Unsupported device type: " + device_type + ", using base helper");
    helper = std::make_shared<connectionHelper>(std::move(connectionInterface), std::move(logController),
                                                std::move(options));
  } else {
    log.info("general", "helper_class: " + found->second.className);
    helper = found->second.make(std::move(connectionInterface), std::move(logController), std::move(options));
  }
  // The vibration query takes its letters from the model's map.
  helper->type_ = device_type;
  return helper;
}

std::shared_ptr<connectionHelper> connectionFactory::getDefaultConnection(
    std::shared_ptr<ConnectionInterface> connectionInterface, ProtocolOptions options) {
  return std::make_shared<connectionHelper>(std::move(connectionInterface), nullptr, std::move(options));
}

}  // namespace quillon
