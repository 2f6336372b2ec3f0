#pragma once
// Failures that come back every round (one instrument, one item): the first
// is logged with its text, the repeats are counted and summarised at most
// once per interval, so one faulty instrument cannot fill the error log.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/Clock.h"
#include "core/KeyedHash.h"

namespace quillon {

class LoggerClass;

class RepeatedFailureLog {
 public:
  // Its steady time spaces the summaries; null clock: the host clock.
  explicit RepeatedFailureLog(LoggerClass& log, std::chrono::seconds summary_interval = std::chrono::minutes(1),
                              std::shared_ptr<Clock> clock = nullptr);

  // One failure of `key` (for instance the instrument's serial and the item)
  // with its error line `text`. A new text for a key counts as a first.
  void failure(const std::string& key, const std::string& text);

  // Keys remembered at most; past it the memory starts afresh.
  static constexpr std::size_t kMaxKeys = 4096;

 private:
  struct Seen {
    std::string text;
    long long repeats = 0;
    double last_report = 0;  // steady seconds
  };

  LoggerClass& log_;
  const std::chrono::seconds interval_;
  const std::shared_ptr<Clock> clock_;
  // Guards seen_.
  std::mutex mutex_;
  KeyedStringMap<Seen> seen_;
};

}  // namespace quillon
