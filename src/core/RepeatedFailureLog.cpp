#include "core/RepeatedFailureLog.h"

#include "core/Logger.h"

namespace quillon {

RepeatedFailureLog::RepeatedFailureLog(LoggerClass& log, std::chrono::seconds summary_interval,
                                       std::shared_ptr<Clock> clock)
    : log_(log),
      interval_(summary_interval),
      clock_(clock ? std::move(clock) : host_clock()) {}

void RepeatedFailureLog::failure(const std::string& key, const std::string& text) {
  const double now = clock_->steady();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(key);
    if (it == seen_.end() || it->second.text != text) {
      if (it == seen_.end() && seen_.size() >= kMaxKeys) seen_.clear();
      seen_[key] = Seen{text, 0, now};
      line = text;
    } else {
      Seen& seen = it->second;
      ++seen.repeats;
      if (now - seen.last_report < std::chrono::duration<double>(interval_).count()) return;
      line = text + " (repeated " + std::to_string(seen.repeats) + " times since it was last logged)";
      seen.repeats = 0;
      seen.last_report = now;
    }
  }
  log_.error(line);
}

}  // namespace quillon
