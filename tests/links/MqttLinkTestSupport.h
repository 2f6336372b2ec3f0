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

#include "../UserInterface/request_test_support.h"
#include "BrokerAddress.h"
#include "MqttPublisher.h"
#include "MqttTestBroker.h"
#include "TestSupport.h"

namespace quillon::test {

// "localhost" is the test broker's name: the own-address rule sees it at a
// documentation address, while the connection resolves it as usual.
class BrokerNameHook {
 public:
  BrokerNameHook() {
    set_broker_resolver([](const std::string& host) -> std::vector<std::string> {
      if (host == "localhost") return {"192.0.2.10"};
      throw BrokerNameUnresolved("unknown test name");
    });
  }
  ~BrokerNameHook() { set_broker_resolver({}); }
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
      return broker;
    };
    s.files = files;
    s.ack_timeout = std::chrono::seconds(5);
    s.session.reconnect = {std::chrono::milliseconds(100), std::chrono::milliseconds(800)};
    s.log = &env.log;
    return s;
  }
  void point_at(const MqttTestBroker& b, Json extra = Json::object()) {
    std::lock_guard lock(mutex_);
    broker = {{"enabled", true}, {"host", "localhost"}, {"port", b.port()}, {"username", ""}, {"ssl", b.certificates() != nullptr}};
    for (auto& [k, v] : extra.items()) broker[k] = v;
  }
  void set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    broker[key] = std::move(value);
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
  Json broker = Json::object();
};

inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quillon::test
