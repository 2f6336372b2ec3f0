/*
 * Limits repeated failures with one count per pair of source and kind, plus a shared count once
 * the table is full. A failure is either passed on as a line or added to its count, and a sweep
 * later turns counts into summaries and drops quiet keys. The counts change only under the mutex,
 * while an atomic deadline lets callers skip a sweep that is not due. Lines are gathered under the
 * lock and handed to the logger after it is released.
 */
#include "core/RepeatedFailureLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon {

namespace {

constexpr long long kNothingTracked = std::numeric_limits<long long>::max();
// A source or kind longer than this is told apart by its start only.
constexpr std::size_t kKeyBytes = 200;
// The kind of a source's failures past its bound of kinds.
const char* const kOtherKinds = "Other failures";

// Deadlines and the current time are both rounded down, so a sweep is never late through rounding;
// one that comes under a millisecond early just keeps the count.
long long steady_ms(double seconds) { return static_cast<long long>(std::floor(seconds * 1000.0)); }

// 19000 as "19,000".
std::string with_thousands(long long value) {
  std::string digits = std::to_string(value);
  std::string out;
  // Length of the leading group: 19000 has five digits, so 2 and a comma before index 2; 123456
  // gives 3, not 0, which avoids a leading comma.
  const std::size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i >= first && (i - first) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

RepeatedFailureLog::RepeatedFailureLog(LoggerClass& log, RepeatedFailureSettings settings,
                                       std::shared_ptr<Clock> clock)
    : log_(log),
      settings_(settings),
      clock_(clock ? std::move(clock) : host_clock()),
      nextSweepMs_(kNothingTracked) {}

// A window of 60 gives "minute", 120 gives "2 minutes" and 90 gives "90 s".
std::string RepeatedFailureLog::repeated_text(long long repeats, std::chrono::seconds window) {
  const long long seconds = window.count();
  std::string span;
  if (seconds == 60) {
    span = "minute";
  } else if (seconds % 60 == 0) {
    span = std::to_string(seconds / 60) + " minutes";
  } else {
    span = std::to_string(seconds) + " s";
  }
  return "repeated " + with_thousands(repeats) + (repeats == 1 ? " time" : " times") + " in the last " + span;
}

bool RepeatedFailureLog::failure(LoggerClass::Level level, std::string_view source, std::string_view kind,
                                 const std::string& line) {
  const double now = clock_->steady();
  const double windowSeconds = static_cast<double>(settings_.window.count());
  std::vector<Line> out;
  bool written = false;
  {
    MutexLock lock(mutex_);
    // Sweeping first closes ended windows before this failure is counted, and puts their summaries
    // ahead of its line.
    if (steady_ms(now) >= nextSweepMs_.load()) take_summaries(now, false, out);
    Key key{escaped_text(source.substr(0, kKeyBytes)), escaped_text(kind.substr(0, kKeyBytes))};
    auto it = counts_.find(key);
    // Only a new kind is folded into the shared one; kinds already tracked keep their own counts.
    // With a bound of 8, a source can hold nine keys: eight kinds and the shared one.
    if (it == counts_.end() && kinds_of(key.first) >= settings_.maxKindsPerSource) {
      key.second = kOtherKinds;
      it = counts_.find(key);
    }
    Count* count = nullptr;
    if (it != counts_.end()) {
      count = &it->second;
    } else if (counts_.size() < settings_.maxKeys) {
      count = &counts_.emplace(std::move(key), Count{level, 0, 0, now, {}}).first->second;
      // So that a quiet key is forgotten once its window is over.
      nextSweepMs_.store(std::min(nextSweepMs_.load(), steady_ms(now + windowSeconds)));
    } else {
      count = &overflow_;
      // An idle overflow count is not swept, so its window has to restart with the first failure
      // it takes.
      if (overflow_.repeats == 0) overflow_.windowStart = now;
    }
    // With writtenFirst at 3, the fourth failure is the first one counted. A summary does not
    // reset `written`, so a key that keeps failing stays counted until it is forgotten.
    if (count != &overflow_ && count->written < settings_.writtenFirst) {
      ++count->written;
      out.emplace_back(level, line);
      written = true;
    } else {
      ++count->repeats;
      count->level = std::max(count->level, level);
      count->lastLine = capped_log_text(line);
      nextSweepMs_.store(std::min(nextSweepMs_.load(), steady_ms(count->windowStart + windowSeconds)));
    }
  }
  // The logger calls write_due_summaries for lines it writes, which may take the mutex again, so
  // it must be free by now.
  write(out);
  return written;
}

std::size_t RepeatedFailureLog::kinds_of(const std::string& source) const {
  std::size_t kinds = 0;
  // Keys sort by source first, so the kinds of one source lie side by side and the walk ends at
  // the next source.
  for (auto it = counts_.lower_bound(Key{source, ""}); it != counts_.end() && it->first.first == source; ++it) {
    if (++kinds > settings_.maxKindsPerSource) break;
  }
  return kinds;
}

void RepeatedFailureLog::write_due_summaries() {
  const long long next = nextSweepMs_.load(std::memory_order_relaxed);
  if (next == kNothingTracked) return;
  const double now = clock_->steady();
  if (steady_ms(now) < next) return;
  std::vector<Line> out;
  {
    MutexLock lock(mutex_);
    take_summaries(now, false, out);
  }
  write(out);
}

void RepeatedFailureLog::write_all_summaries() {
  const double now = clock_->steady();
  std::vector<Line> out;
  {
    MutexLock lock(mutex_);
    take_summaries(now, true, out);
  }
  write(out);
}

// With a 60 s window begun at 100 and five repeats, a sweep at 160 writes a summary and starts a
// new window. If nothing more fails, the sweep at 220 erases the key. With `everything`, repeats
// are summed up early, but a quiet key still goes only when its window is over.
void RepeatedFailureLog::take_summaries(double now, bool everything, std::vector<Line>& out) {
  const double windowSeconds = static_cast<double>(settings_.window.count());
  double next = std::numeric_limits<double>::infinity();
  // A count whose window is over is summed up and starts a new window (its
  // source is still counted, not written); a key quiet for a whole window
  // is forgotten, so its next failure is written again.
  auto settle = [&](Count& count, const auto& what) {
    const bool over = count.windowStart + windowSeconds <= now;
    if (count.repeats > 0 && (over || everything)) {
      summary_of(count, what(), out);
      count.repeats = 0;
      count.lastLine.clear();
      count.windowStart = now;
      next = std::min(next, now + windowSeconds);
      return true;
    }
    if (over) return false;
    next = std::min(next, count.windowStart + windowSeconds);
    return true;
  };
  for (auto it = counts_.begin(); it != counts_.end();) {
    const Key& key = it->first;
    // The name is passed as a function so that its text is built only when a summary is written.
    if (settle(it->second, [&key] { return key.second + " from " + key.first; })) {
      ++it;
    } else {
      it = counts_.erase(it);
    }
  }
  // The overflow count is a member and stays in place, so the answer of `settle` is not needed.
  if (overflow_.repeats > 0) {
    settle(overflow_, [this] { return "Failures from more than " + std::to_string(settings_.maxKeys) + " sources"; });
  }
  // Infinity means no deadline is left; it must not reach the integer cast, where the result would
  // be undefined.
  nextSweepMs_.store(std::isinf(next) ? kNothingTracked : steady_ms(next));
}

void RepeatedFailureLog::summary_of(const Count& count, const std::string& what, std::vector<Line>& out) const {
  out.emplace_back(count.level, what + " " + repeated_text(count.repeats, settings_.window) +
                                    "; the last: " + count.lastLine);
}

void RepeatedFailureLog::write(const std::vector<Line>& lines) {
  for (const auto& [level, text] : lines) log_.write(level, text);
}

}  // namespace quillon
