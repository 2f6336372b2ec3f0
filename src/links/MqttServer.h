#pragma once
// The topic thread: runs the topic loop, on which every topic's schedule
// runs, after restoring the saved topics.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "links/Mqtt.h"

namespace quillon {

class MqttServer {
 public:
  explicit MqttServer(Mqtt& mq);
  ~MqttServer();
  MqttServer(const MqttServer&) = delete;
  MqttServer& operator=(const MqttServer&) = delete;
  // Ends the loop and joins the thread; the topics stop publishing. Idempotent.
  void stop();

 private:
  void run();
  Mqtt& mq_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Starts the topic thread for `mq`: it restores the saved topics, then
// serves them until stopped.
std::unique_ptr<MqttServer> start_mqtt_server(Mqtt& mq);

}  // namespace quillon
