#pragma once
// Shared by the request-core tests: the request logger and settings swapped
// in for one test.
#include <mutex>
#include <string>
#include <vector>

#include "UserInterface/RequestSettings.h"
#include "core/JsonText.h"
#include "core/Logger.h"
#include "support/CaptureLog.h"

namespace quillon::test {

// Installs a capturing logger and a settings map for the life of the object.
class RequestEnvironment {
 public:
  RequestEnvironment() {
    set_request_logger(&log);
    set_request_setting_reader([this](const std::string& key, const Json& fallback) {
      std::lock_guard lock(mutex_);
      if (settings_.contains(key)) return settings_[key];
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
    settings_[key] = std::move(value);
  }
  CaptureLog log;

 private:
  std::mutex mutex_;
  Json settings_ = Json::object();
};

}  // namespace quillon::test
