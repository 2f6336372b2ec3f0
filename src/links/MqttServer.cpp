/*
 * Keeps one thread inside the topic loop until it is stopped; an exception that escapes a handler
 * is logged and the loop entered again.
 */
#include "links/MqttServer.h"

#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"

namespace quillon {

// The work guard exists before the thread starts, so run() does not return while nothing is
// scheduled.
MqttServer::MqttServer(Mqtt& mq) : mq_(mq), work_(boost::asio::make_work_guard(mq.loop())) {
  thread_ = std::thread([this] { run(); });
}

MqttServer::~MqttServer() { stop(); }

void MqttServer::stop() {
  work_.reset();
  mq_.loop().stop();
  if (thread_.joinable()) thread_.join();
}

void MqttServer::run() {
  try {
    mq_.restore_topics();
  } catch (const std::exception& e) {
    request_logger().error("Restoring the saved MQTT topics failed:", e.what());
  }
  request_logger().info("general", "mqtt server loop starting");
  for (;;) {
    try {
      // An exception leaves the io_context unstopped, so it can be run again without restart().
      mq_.loop().run();
      return;  // stopped
    } catch (const std::exception& e) {
      request_logger().error("MQTT loop error:", e.what());
    } catch (...) {
      request_logger().error("MQTT loop error:", "unknown failure");
    }
  }
}

std::unique_ptr<MqttServer> start_mqtt_server(Mqtt& mq) { return std::make_unique<MqttServer>(mq); }

}  // namespace quillon
