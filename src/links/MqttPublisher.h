#pragma once
// The service's one connection to its MQTT broker and the sending side of
// the MQTT topics: every reply of a topic is published under the topic's
// name. connect/close/restart come from start-up and the MQTT events; the
// client is replaced and freed only under the lock, after its network
// thread has been joined, so a publication never meets a freed client.
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "UserInterface/sendToChannelInterface.h"
#include "core/JsonText.h"
#include "links/MqttSession.h"
#include "requestActions/MqttCredentialFiles.h"

namespace quillon {

class LoggerClass;


struct MqttPublisherSettings {
  // The "mqtt" settings section, read at every connect.
  std::function<Json()> broker_settings;
  MqttCredentialFiles files;
  std::chrono::milliseconds ack_timeout{5000};
  int keepalive_seconds = 60;
  std::chrono::milliseconds disconnect_grace{1000};
  MqttSession::Settings session;
  // nullptr: the request core's logger.
  LoggerClass* log = nullptr;
};

class MqttPublisher : public sendToChannelInterface {
 public:
  explicit MqttPublisher(MqttPublisherSettings settings);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // A new client from the current settings and credential files, connected,
  // and the broker's acknowledgement awaited. Throws on every failure; after
  // a network failure the client keeps trying in the background (a broker
  // that comes up later is still reached), after a refusal it stops.
  void connect();
  // An orderly disconnect of the client, when there is one; its socket is
  // closed with it (publications after it are dropped).
  void close();
  void restart();
  // Any thread, without waiting: a connect waiting for the broker's answer
  // returns at once (the link's settings changed and a newer change follows).
  void interrupt();

  // Hands one publication to the client (QoS 0, not retained); throws when
  // no client was ever made. A client that is not connected drops it.
  void publish(const std::string& msg, const std::string& topic);
  boost::asio::awaitable<void> send(std::string data, std::string channel) override;

  bool connected() const;
  // Acknowledgements of the current client so far (0 without one).
  long acknowledgements() const;
  // The reason code of the last connect's acknowledgement.
  std::optional<int> connResult() const;

 private:
  LoggerClass& log() const;
  void install(std::shared_ptr<MqttSession> next);
  // Under controlMutex_.
  void connect_locked();
  void close_locked();
  void configure(MqttSession& session, const Json& cfg, const std::string& verify_host);

  MqttPublisherSettings settings_;
  std::mutex controlMutex_;  // one connect/close/restart at a time
  mutable std::mutex sessionMutex_;  // guards session_ against publications
  std::shared_ptr<MqttSession> session_;
  std::optional<int> connResult_;  // written under controlMutex_ and sessionMutex_
  std::atomic<std::uint64_t> interrupts_{0};
};

}  // namespace quillon
