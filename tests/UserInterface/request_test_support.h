#pragma once
// Shared by the request-core tests: a logger that keeps its lines, and
// settings swapped in for one test.
#include <mutex>
#include <string>
#include <vector>

#include "UserInterface/RequestSettings.h"
#include "core/JsonText.h"
#include "core/Logger.h"

namespace quillon::test {

class CapturingLogger : public LoggerClass {
 public:
  struct Line {
    Level level;
    std::string text;
  };
  void write(Level level, const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({level, message});
  }
  bool category_enabled(std::string_view) const override { return true; }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const {
    std::string out;
    for (auto& line : lines()) out += line.text + "\n";
    return out;
  }
  bool has(Level level, const std::string& prefix) const {
    for (auto& line : lines()) {
      if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a capturing logger and a settings map for the life of the object.
class RequestEnvironment {
 public:
  RequestEnvironment() {
    set_request_logger(&log);
    set_request_setting_reader([this](const std::string& key, const Json& fallback) {
      std::lock_guard lock(mutex_);
      if (settings.contains(key)) return settings[key];
      if (key == "echo") return Json(true);
      if (key == "disabledExternalLogin") return Json(false);
      return fallback;
    });
  }
  ~RequestEnvironment() {
    set_request_setting_reader({});
    set_request_logger(nullptr);
  }
  void set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    settings[key] = std::move(value);
  }
  CapturingLogger log;

 private:
  std::mutex mutex_;
  Json settings = Json::object();
};

}  // namespace quillon::test
