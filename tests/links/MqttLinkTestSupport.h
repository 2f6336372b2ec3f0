#pragma once
// Shared by the MQTT link tests: a publisher's settings on a temp data
// folder, the broker name that passes the own-address rule while the
// connection still reaches the loopback broker, and counting threads.
#include <dirent.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "UserInterface/request_test_support.h"
#include "host/BrokerAddress.h"
#include "links/MqttPublisher.h"
#include "support/MqttTestBroker.h"
#include "support/TestSupport.h"

namespace quillon::test {

// What `f` threw, or "" when it threw nothing.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// "localhost" is the test broker's name: it resolves to loopback, where the
// test broker listens, and the own-address rule sees loopback at a
// documentation address, so the connection to the checked address goes on.
class BrokerNameHook {
 public:
  BrokerNameHook() {
    set_broker_resolver([](const std::string& host) -> std::vector<std::string> {
      if (host == "localhost") return {"127.0.0.1"};
      throw BrokerNameUnresolved("unknown test name");
    });
    see_loopback_as_outside(true);
  }
  ~BrokerNameHook() {
    set_broker_resolver({});
    set_broker_address_view({});
  }
  // false: the rule sees loopback as it is, as it would for a name whose
  // answer changed to loopback.
  static void see_loopback_as_outside(bool outside) {
    if (!outside) return set_broker_address_view({});
    set_broker_address_view([](const std::string& address) {
      return address == "127.0.0.1" || address == "::1" ? std::string("192.0.2.10") : address;
    });
  }
};

// The "mqtt" settings and credential files of one publisher under test.
class PublisherFixture {
 public:
  PublisherFixture() {
    files.password = dir / "mqttp";
    files.ca_cert = dir / "mqttca_cert";
    files.cert_file = dir / "mqttcertfile";
    files.key_file = dir / "mqttkeyfile";
  }
  MqttPublisherSettings settings() {
    MqttPublisherSettings s;
    s.broker_settings = [this] {
      std::lock_guard lock(mutex_);
      return broker_;
    };
    s.files = files;
    s.ack_timeout = std::chrono::seconds(5);
    s.session.reconnect = {std::chrono::milliseconds(100), std::chrono::milliseconds(800)};
    s.log = &env.log;
    return s;
  }
  void point_at(const MqttTestBroker& b, Json extra = Json::object()) {
    std::lock_guard lock(mutex_);
    broker_ = {{"enabled", true},
               {"host", "localhost"},
               {"port", b.port()},
               {"username", ""},
               {"ssl", b.certificates() != nullptr}};
    for (auto& [k, v] : extra.items()) broker_[k] = v;
  }
  void set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    broker_[key] = std::move(value);
  }
  void use_tls_files(const TestCertificates& c, bool ca, bool client) {
    if (ca) std::filesystem::copy_file(c.ca_cert, files.ca_cert, std::filesystem::copy_options::overwrite_existing);
    if (client) {
      std::filesystem::copy_file(c.client_cert, files.cert_file, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::copy_file(c.client_key, files.key_file, std::filesystem::copy_options::overwrite_existing);
    }
  }

  RequestEnvironment env;
  BrokerNameHook names;
  TempDir dir;
  MqttCredentialFiles files;

 private:
  std::mutex mutex_;
  Json broker_ = Json::object();
};

// The threads of this process. One thread is started and joined first, so a
// helper thread that a runtime starts with the first thread (ThreadSanitizer's
// background thread) is already there when a test takes its baseline.
inline std::size_t thread_count() {
  static const bool runtime_threads_started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtime_threads_started;
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace quillon::test

// ---------------------------------------------------------------------------
// The service's MQTT wiring in miniature: a configuration and topic file in a
// temp folder, the dispatcher with test actions and the MQTT settings
// actions, the topic broker with its thread and the two MQTT listeners, and
// (optionally) the HTTP API server on 127.0.0.1.
#include "UserInterface/ClientCommunication.h"
#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WorkerPool.h"
#include "core/Config.h"
#include "core/EventManager.h"
#include "links/Mqtt.h"
#include "links/MqttServer.h"
#include "links/MqttTopicActions.h"
#include "requestActions/MqttSettingsActions.h"

namespace quillon::test {

// Answers its own "Params" and a running count.
class EchoParams : public Action {
 public:
  EchoParams(const char* command, EtokenRequireLevel level) {
    name = command;
    tokenRequire(level);
  }
  void execute(Request& r, const ActionArgs&) override {
    Json params = r.command.contains("Params") ? r.command["Params"] : Json::object();
    r.add_to_Response(Json{{"Response", Json{{"params", params}, {"count", ++count}}}});
  }
  std::atomic<long> count{0};
};

class MqttGateway {
 public:
  explicit MqttGateway(const Json& savedTopics = Json(), bool http = false) : workers(2) {
    // 127.0.0.1 is the unit itself; everything else a remote caller.
    set_caller_classifier([](const std::optional<std::string>& ip, bool) {
      return ip && *ip == "127.0.0.1" ? std::string("local") : std::string("remote");
    });
    if (!savedTopics.is_null()) test::write_file(dir / "mqttConfig.json", to_file_text(savedTopics));
    Json defaults{{"app", Json{{"mqtt", Json{{"enabled", true}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}}}}},
                  {"ui", Json::object()}};
    cfg = std::make_unique<Config>(ConfigPaths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"},
                                   defaults, env.log);
    files = {dir / "mqttp", dir / "mqttca_cert", dir / "mqttcertfile", dir / "mqttkeyfile"};
    dispatcher = std::make_unique<InterpretInterface>([this] {
      std::vector<ActionPtr> table{ping, secret};
      add_mqtt_settings_actions(table, em, *cfg, files);
      return table;
    }, &tokens);
    MqttPublisherSettings publisher;
    Config& config = *cfg;
    publisher.broker_settings = [&config] { return config.get("mqtt"); };
    publisher.files = files;
    publisher.session.reconnect = {std::chrono::milliseconds(100), std::chrono::milliseconds(800)};
    mqtt = std::make_unique<Mqtt>(*dispatcher, *cfg, publisher, &workers, &tokens);
    registerMqttActions(*dispatcher, *mqtt);
    server = start_mqtt_server(*mqtt);
    em.register_listener(EventName::MQTT_STOP, [this](const EventArgs&) { mqtt->publisher.close(); });
    em.register_listener(EventName::MQTT_RESTART, [this](const EventArgs&) { mqtt->publisher.restart(); });
    if (http) {
      HttpServerOptions options;
      options.bindAddress = "127.0.0.1";
      options.certFile = dir / "none.pem";
      options.keyFile = dir / "none.key";
      api = std::make_unique<ClientCommunication>(test::free_tcp_port(), *dispatcher, options);
      api->initialize();
    }
  }
  ~MqttGateway() {
    if (api) api->stop();
    server.reset();
    workers.stop();
    mqtt.reset();
    set_caller_classifier({});
  }

  // Runs one request as a caller at `ip` would send it.
  Json run(const std::string& command, const Json& params, const std::string& ip = "127.0.0.1") {
    Json envelope{{"Request", command}};
    if (!params.is_null()) envelope["Params"] = params;
    Request r(envelope, ip, false);
    dispatcher->interpret_Request(r);
    r.process_response();
    return r.get_response();
  }
  void point_at(const MqttTestBroker& broker) {
    cfg->edit([&](Json& data) {
      data["app"]["mqtt"] = Json{{"enabled", true}, {"host", "localhost"}, {"port", broker.port()}, {"username", ""}, {"ssl", false}};
    });
  }
  Json topic_file() const { return Json::parse(test::read_file(dir / "mqttConfig.json")); }

  RequestEnvironment env;
  BrokerNameHook names;
  TempDir dir;
  TokenManager tokens;
  EventManager em;
  WorkerPool workers;
  MqttCredentialFiles files;
  std::shared_ptr<EchoParams> ping = std::make_shared<EchoParams>("ping", EtokenRequireLevel::NeverRequire);
  std::shared_ptr<EchoParams> secret = std::make_shared<EchoParams>("secret", EtokenRequireLevel::requireOnWifi);
  std::unique_ptr<Config> cfg;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::unique_ptr<Mqtt> mqtt;
  std::unique_ptr<MqttServer> server;
  std::unique_ptr<ClientCommunication> api;
};

}  // namespace quillon::test
