#pragma once
// Chooses and builds the protocol object of an instrument's model by its
// type code; unknown codes get the base protocol object.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/LogEnabler.h"
#include "Device/protocol/connectionHelper.h"

namespace quillon {

class connectionFactory {
 public:
  using Maker = std::function<std::shared_ptr<connectionHelper>(
      std::shared_ptr<ConnectionInterface>, std::shared_ptr<LogEnabler>, ProtocolOptions)>;
  struct Entry {
    std::string className;
    Maker make;
  };

  connectionFactory();

  // Builds the model's protocol object over the link (reading the serial).
  // The log switch is handed on for every type, known or not, so bulk
  // transfers can silence this instrument's traffic lines.
  std::shared_ptr<connectionHelper> createConnection(const std::string& device_type,
                                                     std::shared_ptr<ConnectionInterface> connectionInterface,
                                                     std::shared_ptr<LogEnabler> logController = nullptr,
                                                     ProtocolOptions options = {});
  // The base protocol object over the link, with its own defaults. No log line.
  std::shared_ptr<connectionHelper> getDefaultConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                                                         ProtocolOptions options = {});

  // Class name chosen for a type code; empty for the base class.
  std::string class_name(const std::string& device_type) const;

  static const std::shared_ptr<LogEnabler>& default_log_controller();

 private:
  std::map<std::string, Entry> helper_map_;
};

}  // namespace quillon
