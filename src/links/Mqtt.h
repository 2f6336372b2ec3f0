#pragma once
// The MQTT topics: named lists of periodic requests, each run through the
// dispatcher on the topic loop's schedule and its reply (stamped, never
// echoed) published under the topic's name. Topics are saved in the channel
// file and restored at start.
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "UserInterface/ChannelBroker.h"
#include "UserInterface/TokenManager.h"
#include "core/Config.h"
#include "links/MqttPublisher.h"

namespace quillon {

// A topic that cannot be set up; the text is meant for the client.
struct MqttTopicRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct MqttTopicLimits {
  std::size_t max_topics = 100;
  std::size_t max_requests = 32;  // per topic
};

class Mqtt : public ChannelBroker {
 public:
  // `workers` nullptr: the requests run on the topic loop itself. `tokens`
  // nullptr: the process token store. `cfg` holds the topic file.
  Mqtt(InterpretInterface& manager, Config& cfg, MqttPublisherSettings publisherSettings,
       WorkerPool* workers = nullptr, TokenManager* tokens = nullptr, std::shared_ptr<Clock> clock = nullptr,
       MqttTopicLimits limits = {});
  ~Mqtt() override;

  boost::asio::awaitable<void> periodic_sender(Json request, std::string channel,
                                               ChannelSchedulePtr schedule) override;
  // No echo in a topic's reply.
  void preInterpret(Request& r) override;
  // The reply's "timestamp".
  void postInterpret(Request& r) override;
  // Starts or replaces the topic and saves it. Throws MqttTopicRefused for a
  // name that is no publishable topic (or the file's "version" marker), and
  // past the limits; nothing changes then.
  void parseChannelConfig(const Json& cfg, const std::string& channel = "main") override;
  // Stops the topic and removes it from the file; std::out_of_range when it
  // is not saved.
  void deleteChannel(const std::string& channelToDelete) override;
  // Every saved topic; one that cannot be used is logged and skipped.
  void restore_topics();
  // Whether the client adding `cfg` may run each of its requests: the first
  // refusal text, or nothing.
  std::optional<std::string> check_topic_requests(const Json& cfg, const std::optional<std::string>& clientIp,
                                                  const Json& token);
  bool isSavedTopic(const std::string& name) const;

  boost::asio::io_context& loop() { return loop_; }
  Config& topicConfig() { return config_; }

  MqttPublisher publisher;

 private:
  Config& config_;
  TokenManager* tokens_;
  MqttTopicLimits limits_;
  boost::asio::io_context loop_;
};

// The protocol's bound on a topic.
inline constexpr std::size_t kMqttTopicBytesLimit = 65535;
// A text that can be published to as an MQTT topic: 1 to 65,535 bytes of
// UTF-8 without control characters or NUL, no wildcard ("+", "#").
bool is_publishable_topic(const std::string& name);

}  // namespace quillon
