#pragma once
// One libmosquitto client and the network thread that drives it. The thread
// reconnects after a lost link with jittered backoff; the owner connects,
// waits for the broker's answer, publishes and disconnects. The client is
// freed only after the thread has been joined.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "links/ReconnectBackoff.h"

struct mosquitto;

namespace quillon {

class LoggerClass;

class MqttSession {
 public:
  struct Settings {
    BackoffSettings reconnect;
    // Publications handed to the client and not yet written to the socket;
    // past this many, new ones are dropped until the link catches up.
    std::size_t max_unsent = 1000;
    // How long a connection attempt may go without the broker's answer
    // before it counts as failed and is tried again: the library reports no
    // failure of a TLS connect that the peer refused, nor a silent broker.
    std::chrono::milliseconds answer_limit{5000};
  };
  // Where the client connects: the configured name (what the broker's
  // certificate is checked against) and port.
  struct Target {
    std::string host;
    int port = 1883;
    int keepalive_seconds = 60;
  };
  enum class Start { Started, Refused, LookupFailed, Failed };
  struct Attempt {
    Start start = Start::Failed;
    std::string reason;  // the client's text for every outcome but Started
  };
  enum class Outcome { Accepted, Refused, Failed, TimedOut };
  struct Answer {
    Outcome outcome = Outcome::TimedOut;
    int code = 0;        // the broker's reason code (Accepted/Refused)
    std::string reason;  // the library's text for a failure
  };

  // Throws std::runtime_error when the library cannot create a client.
  MqttSession(Settings settings, LoggerClass& log);
  ~MqttSession();
  MqttSession(const MqttSession&) = delete;
  MqttSession& operator=(const MqttSession&) = delete;

  mosquitto* handle() { return mosq_; }

  // Starts the network thread once the first connection is under way.
  // `retry`: reconnect with backoff after a failed first attempt too; a
  // refusal by the broker of the first attempt always ends the thread.
  void start_loop(bool retry);
  // Joins the network thread; the client stays, idle.
  void stop_loop();
  // Waits for the first connection's answer, up to `limit`.
  Answer wait_for_answer(std::chrono::milliseconds limit);
  // An orderly MQTT disconnect (waits up to `grace` for it), then stop_loop.
  void disconnect(std::chrono::milliseconds grace);

  // Looks the host up, judges every address it has now, and starts a
  // connection to the first: to the address itself, so the connection goes
  // where the check looked and a refused address gets no byte. The network
  // thread's reconnections go the same way. Refusals and failed lookups
  // are logged.
  Attempt connect_to(const Target& target);

  // QoS 0, not retained. False when dropped: not connected, or too many
  // publications are still waiting for the socket.
  bool publish(const std::string& topic, const std::string& payload);

  bool connected() const { return connected_.load(); }
  // Successful acknowledgements on this client so far.
  long acknowledgements() const { return acks_.load(); }
  // Reconnection attempts since the last success.
  int attempts() const;

 private:
  static void on_connect(mosquitto*, void* self, int rc, int flags);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_log(mosquitto*, void* self, int level, const char* text);
  void run();
  // Sleeps up to `delay`; true when told to stop meanwhile.
  bool wait_for_stop(std::chrono::milliseconds delay);
  Attempt begin_connection();
  // True once when the attempt under way has waited past the answer limit.
  bool answer_overdue();

  Settings settings_;
  LoggerClass& log_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  bool retry_ = false;
  Target target_;  // set before the network thread starts, then only read by it

  mutable std::mutex mutex_;  // guards the fields below and pairs with `changed_`
  std::condition_variable changed_;
  bool stop_ = false;
  bool disconnecting_ = false;
  bool accepted_once_ = false;
  std::optional<int> answer_;          // reason code of the first acknowledgement
  std::optional<std::string> failure_; // network failure before any acknowledgement
  std::optional<std::chrono::steady_clock::time_point> awaiting_since_;  // an attempt without its answer yet
  ReconnectBackoff backoff_;

  std::atomic<bool> connected_{false};
  std::atomic<long> acks_{0};
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> drop_logged_{false};
};

}  // namespace quillon
