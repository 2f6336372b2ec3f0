#pragma once
// A real mosquitto broker for tests, on a free 127.0.0.1 port (or on the
// inside address of a test network namespace), from a
// configuration file the test writes: plain, with a password file, with TLS
// from a test CA (made here with openssl), and with client certificates
// required. Every broker also opens a plain anonymous listener for the
// test's own subscriber. It can be stopped and started again on its ports.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/NetNamespace.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace quillon::test {

struct MqttBrokerOptions {
  std::string username;  // non-empty: a password file with this one user
  std::string password;
  bool tls = false;
  bool require_certificate = false;
  // Run inside this namespace, on its inside address (the server
  // certificate names that address too).
  const NetNamespace* where = nullptr;
  // With `where`: one of its further addresses to listen on instead.
  std::string address = {};
};

class MqttTestBroker {
 public:
  explicit MqttTestBroker(MqttBrokerOptions options = {});
  ~MqttTestBroker();
  MqttTestBroker(const MqttTestBroker&) = delete;
  MqttTestBroker& operator=(const MqttTestBroker&) = delete;

  // Starts the broker and waits until both ports accept connections.
  void start();
  // SIGTERM and wait for the end; the ports are free afterwards.
  void stop();
  bool running() const { return pid_ > 0; }

  const std::string& address() const { return address_; }
  int port() const { return port_; }             // the gateway's listener
  int watch_port() const { return watch_port_; } // plain, anonymous: the test's subscriber
  const TestCertificates* certificates() const { return certs_.get(); }
  std::string log() const;
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  void write_config();
  MqttBrokerOptions options_;
  TempDir dir_;
  std::string address_ = "127.0.0.1";
  std::unique_ptr<TestCertificates> certs_;
  int port_ = 0;
  int watch_port_ = 0;
  pid_t pid_ = -1;
};

// Waits until a TCP connect to 127.0.0.1:port succeeds (true) or fails
// (false) steadily, up to `seconds`.
bool wait_port(int port, bool open, double seconds = 20);

}  // namespace quillon::test
