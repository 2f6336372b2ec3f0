/*
 * Construction picks two ports, makes the certificates and password file the options ask for,
 * writes the configuration and starts the broker as a child process. The files and ports stay the
 * same for the object's life, so a stop followed by a start brings back a broker with the same
 * settings. The process id is the only record of whether it runs.
 */
#include "support/MqttTestBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Subprocess.h"

namespace quillon::test {
namespace fs = std::filesystem;

namespace {

void run_or_throw(const std::vector<std::string>& argv) {
  CommandResult r = run_command(argv, std::chrono::seconds(60));
  if (!r.started || r.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + r.error + r.output);
}

}  // namespace

bool wait_port(int port, bool open, double seconds) { return wait_tcp("127.0.0.1", port, open, seconds); }

MqttTestBroker::MqttTestBroker(MqttBrokerOptions options) : options_(std::move(options)) {
  if (options_.where) address_ = options_.address.empty() ? options_.where->inside_address() : options_.address;
  port_ = free_tcp_port();
  watch_port_ = free_tcp_port();
  if (options_.tls) {
    certs_ = std::make_unique<TestCertificates>(
        make_test_certificates(dir_.path(), "localhost", true, options_.where ? address_ : std::string()));
  }
  if (!options_.username.empty()) {
    const std::string file = (dir_.path() / "passwords").string();
    // mosquitto_passwd without -c updates an existing file, so an empty one must be there first.
    write_file(file, "");
    run_or_throw({"/usr/bin/mosquitto_passwd", "-b", file, options_.username, options_.password});
  }
  write_config();
  start();
}

MqttTestBroker::~MqttTestBroker() { stop(); }

void MqttTestBroker::write_config() {
  std::string c;
  // With this setting the access options belong to the listener named last before them. The order
  // of lines below therefore matters: the watch listener stays anonymous and plain, while password
  // and TLS lines reach only the second one.
  c += "per_listener_settings true\n";
  c += "persistence false\n";
  c += "user root\n";
  c += "log_dest file " + (dir_.path() / "broker.log").string() + "\n";
  c += "log_type all\n";
  c += "listener " + std::to_string(watch_port_) + " " + address_ + "\n";
  c += "allow_anonymous true\n";
  c += "listener " + std::to_string(port_) + " " + address_ + "\n";
  if (options_.username.empty()) {
    c += "allow_anonymous true\n";
  } else {
    c += "allow_anonymous false\n";
    c += "password_file " + (dir_.path() / "passwords").string() + "\n";
  }
  if (options_.tls) {
    c += "cafile " + certs_->ca_cert.string() + "\n";
    c += "certfile " + certs_->server_cert.string() + "\n";
    c += "keyfile " + certs_->server_key.string() + "\n";
    c += "tls_version tlsv1.2\n";
    if (options_.require_certificate) c += "require_certificate true\n";
  }
  write_file(dir_.path() / "mosquitto.conf", c);
}

void MqttTestBroker::start() {
  if (pid_ > 0) return;
  const std::string program = "/usr/sbin/mosquitto";
  const std::string conf = (dir_.path() / "mosquitto.conf").string();
  const std::string out = (dir_.path() / "stdout.log").string();
  pid_ = options_.where ? options_.where->spawn({program, "-c", conf}, out) : spawn_logged({program, "-c", conf}, out);
  if (!wait_tcp(address_, port_, true) || !wait_tcp(address_, watch_port_, true)) {
    // When the constructor made this call, its throw means no destructor runs, so the child must
    // be ended and reaped here.
    stop();
    throw std::runtime_error("mosquitto did not start: " + read_file(out) + log());
  }
}

void MqttTestBroker::stop() {
  // Makes a second stop harmless, such as the destructor's after an explicit one. It also keeps -1
  // away from kill, which would take it as every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Waits at most 5 seconds for connections to fail; running out of time is not reported.
  wait_tcp(address_, port_, false, 5);
}

std::string MqttTestBroker::log() const { return read_file(dir_.path() / "broker.log"); }

}  // namespace quillon::test
