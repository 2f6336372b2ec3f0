#include "Device/discovery/typeGetter.h"

#include <stdexcept>
#include <thread>

#include "core/Logger.h"

namespace quillon {

namespace {

std::string ask(ConnectionInterface& link, const Sleeper& sleeper, const std::string& command, const std::string& prefix,
                std::size_t valueFrom, const char* errorLine, const char* finalError) {
  auto pause = [&] {
    if (sleeper) sleeper(std::chrono::seconds(1));
    else std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string reply;
    try {
      reply = link.read_singleStr(command);
    } catch (const std::exception& e) {
      logger().error(errorLine, e.what());
      continue;
    }
    if (reply.compare(0, prefix.size(), prefix) == 0) {
      std::string value = reply.size() > valueFrom ? reply.substr(valueFrom, reply.size() - 1 - valueFrom) : "";
      if (value != "?") return value;
      pause();
      continue;
    }
    link.clear_queue();
    pause();
  }
  throw std::runtime_error(finalError);
}

}  // namespace

std::string _get_type(ConnectionInterface& interface, const Sleeper& sleep) {
  return ask(interface, sleep, "#1,U?;", "#1,U", 4, "error type getter", "Failed to get dev type");
}

std::string _get_subtype(ConnectionInterface& interface, const Sleeper& sleep) {
  return ask(interface, sleep, "#7,US;", "#7,US", 6, "error subtype getter", "Failed to get dev subtype");
}

}  // namespace quillon
