#include "sim/WeatherStation.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace quillon::sim {

WeatherStation::WeatherStation(WeatherStationConfig config) : config_(std::move(config)) {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0)
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  path_ = name;
  setup_ = config_.alreadyInSetup;
  reporting_ = !setup_;
  thread_ = std::thread([this] { run(); });
}

WeatherStation::~WeatherStation() { stop(); }

void WeatherStation::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

std::string WeatherStation::checksum_digits(const std::string& body) {
  unsigned x = 0;
  for (unsigned char c : body) x ^= c;
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", x & 0xFF);
  return digits;
}

std::string WeatherStation::report_line(const std::vector<std::string>& fields) {
  std::string body = "Q,";
  for (const auto& f : fields) body += f + ",";
  return "\x02" + body + "\x03" + checksum_digits(body) + "\r\n";
}

void WeatherStation::send(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (errno == EAGAIN || errno == EINTR) ::usleep(1000);
    else return;
  }
}

std::vector<std::string> WeatherStation::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void WeatherStation::answer(const std::string& command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }
  if (command == "*") {
    if (setup_) return send("UNNECESSARY COMMAND\r\n");
    if (config_.setupRefusals < 0 || refused_ < config_.setupRefusals) {
      ++refused_;
      return send("?\r\n");
    }
    setup_ = true;
    reporting_ = false;
    return send("SETUP MODE\r\n");
  }
  if (!setup_) return;
  if (command == "ECHO OFF") return send("OK\r\n");
  if (command == "%%") return send(config_.identity);
  if (command == "SERIAL") return send(config_.serialReply);
  if (command.rfind("REPORT ", 0) == 0) return;
  if (command == "Q") {
    setup_ = false;
    reporting_ = true;
    return send("OK\r\n");
  }
  send("UNKNOWN COMMAND\r\n");
}

void WeatherStation::run() {
  std::string pending;
  char buf[512];
  while (!stop_.load()) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      ::usleep(5000);
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
      const std::string command = pending.substr(0, end);
      pending.erase(0, end + 2);
      answer(command);
    }
  }
}

}  // namespace quillon::sim
