#include "UserInterface/RequestSettings.h"

#include "core/Config.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace quillon {
namespace {

std::mutex reader_mutex;
std::shared_ptr<const SettingReader> reader_slot;
std::atomic<LoggerClass*> logger_slot{nullptr};

}  // namespace

void set_request_setting_reader(SettingReader reader) {
  auto next = reader ? std::make_shared<const SettingReader>(std::move(reader)) : nullptr;
  std::lock_guard lock(reader_mutex);
  reader_slot = std::move(next);
}

Json request_setting(const std::string& key, const Json& fallback) {
  std::shared_ptr<const SettingReader> reader;
  {
    std::lock_guard lock(reader_mutex);
    reader = reader_slot;
  }
  if (!reader) return config().get(key, fallback);
  return (*reader)(key, fallback);
}

void set_request_logger(LoggerClass* log) { logger_slot.store(log); }

LoggerClass& request_logger() {
  LoggerClass* log = logger_slot.load();
  return log ? *log : logger();
}

}  // namespace quillon
