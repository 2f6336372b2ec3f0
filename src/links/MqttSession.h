#pragma once
// One libmosquitto client and the network thread that drives it. Every
// connection goes through the addresses the host's name has, in the
// resolver's order, the next one as soon as one is refused, reset or silent;
// after a lost link, or when none answered, the thread looks the name up
// again after a jittered backoff. The owner connects, waits for the broker's
// answer, publishes and disconnects. The client is freed only after the
// thread has been joined.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/BrokerAddress.h"
#include "links/BrokerLookup.h"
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
    // How long an attempt at one address may go without the broker's answer
    // before it counts as failed and the next address is tried: a silent
    // address (no TCP answer, or no MQTT answer) costs this much.
    std::chrono::milliseconds answer_limit{5000};
    // Addresses of one name tried per round, in the resolver's order.
    std::size_t max_addresses = 16;
  };
  // Where the client connects: the configured name (what the broker's
  // certificate is checked against) and port.
  struct Target {
    std::string host;
    int port = 1883;
    int keepalive_seconds = 60;
  };
  // Abandoned: the lookup was given up on (a stop, or abandon() of the owner's).
  enum class Start { Started, Refused, LookupFailed, Failed, Abandoned };
  struct Attempt {
    Start start = Start::Failed;
    std::string reason;  // the client's text for every outcome but Started
  };
  // Abandoned: abandon() ended the wait.
  enum class Outcome { Accepted, Refused, Failed, TimedOut, Abandoned };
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
  // Waits for the first connection's answer, up to `limit` after the attempt
  // at the latest address began (each address of the first round gets it),
  // or until abandon().
  Answer wait_for_answer(std::chrono::milliseconds limit);
  // Ends a wait_for_answer in progress or to come at once (any thread): the
  // link's settings changed and the owner has something else to do.
  void abandon();
  // An orderly MQTT disconnect (waits up to `grace` for it), then stop_loop.
  void disconnect(std::chrono::milliseconds grace);

  // Looks the host up, judges every address it has now, and starts a
  // connection to the first: to the address itself, so the connection goes
  // where the check looked and a refused address gets no byte. Each address
  // is judged again just before it is dialled. The network thread's next
  // addresses and reconnections go the same way. Refusals and failed
  // lookups are logged.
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
  bool stopping() const;
  // A lookup, then the first address that starts. `for_owner`: connect_to's,
  // which abandon() gives up too.
  Attempt begin_round(bool for_owner);
  // The round's next address that starts; Failed when none is left.
  Attempt dial_next();
  bool more_addresses() const { return next_address_ < round_.size(); }
  // Why the attempt under way has failed although the library still waits:
  // its socket was refused, reset or closed, or no answer came within the
  // limit. Nothing while it may still succeed (or no attempt is under way).
  std::optional<std::string> attempt_failure();
  // Wakes the peer of an attempt given up on; the library frees the socket
  // at its next connect.
  void shut_attempt_socket();
  std::string attempt_name() const;
  // The text of a failed loop pass; `error`: errno right after it.
  std::string loop_failure_text(int rc, int error);

  Settings settings_;
  LoggerClass& log_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  bool retry_ = false;
  Target target_;  // set before the network thread starts, then only read by it
  // The round in progress: the lookup's verdict and where the next dial
  // goes. Used by connect_to's caller before the network thread starts, then
  // by that thread alone.
  BrokerHostCheck round_check_;
  std::vector<std::string> round_;
  std::size_t next_address_ = 0;
  std::string dialled_;           // the address of the attempt under way
  bool peer_answered_ = false;    // its TCP connection was accepted
  std::optional<std::string> start_failure_;  // connect_to's attempt that did not start

  mutable std::mutex mutex_;  // guards the fields below and pairs with `changed_`
  std::condition_variable changed_;
  bool stop_ = false;
  bool disconnecting_ = false;
  bool accepted_once_ = false;
  std::optional<int> answer_;          // reason code of the first acknowledgement
  std::optional<std::string> failure_; // network failure before any acknowledgement
  bool abandoned_ = false;
  std::string last_warning_;  // the library's latest warning, for a TLS failure's text
  std::shared_ptr<BrokerLookup> lookup_;  // the lookup under way, given up by a stop
  bool lookup_for_owner_ = false;
  std::optional<std::chrono::steady_clock::time_point> awaiting_since_;  // an attempt without its answer yet
  std::chrono::steady_clock::time_point latest_dial_{};  // when the latest attempt began
  std::size_t addresses_left_ = 0;  // after it, in its round
  ReconnectBackoff backoff_;

  std::atomic<bool> connected_{false};
  std::atomic<long> acks_{0};
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> drop_logged_{false};
};

}  // namespace quillon
