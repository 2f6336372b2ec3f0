#pragma once
// Failures that one outside party (a client, a channel, an instrument) can
// repeat as often as it likes: the first few of a kind from one source are
// written, the rest counted and summed up in one line when their minute is
// over, so no caller can flush the unit's error history out of the log.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Clock.h"
#include "core/Logger.h"
#include "core/Mutex.h"

namespace quillon {

struct RepeatedFailureSettings {
  // Lines written of one kind from one source before the counting starts.
  int writtenFirst = 3;
  // The counts are summed up once per window.
  std::chrono::seconds window = std::chrono::minutes(1);
  // Sources and kinds tracked at once; failures past it share one count.
  std::size_t maxKeys = 1024;
  // Kinds told apart per source; its further kinds share one count, so a
  // source cannot write more lines by varying its failure.
  std::size_t maxKindsPerSource = 8;
};

class RepeatedFailureLog {
 public:
  // Its steady time spaces the summaries; null clock: the host clock.
  explicit RepeatedFailureLog(LoggerClass& log, RepeatedFailureSettings settings = {},
                              std::shared_ptr<Clock> clock = nullptr);

  // One failure of `kind` (what makes two failures the same: "Unknown
  // command", or a text with its reason) that `source` caused ("client
  // 192.0.2.7", "channel main", "instrument 630001"); `line` is the whole
  // line, written at `level` as it is the first few times and as the last
  // example in the summary. Both keys are escaped and cut to a bounded
  // length: they may hold outside text.
  // Returns whether the line was written (false: counted).
  bool failure(LoggerClass::Level level, std::string_view source, std::string_view kind, const std::string& line);

  // Writes the summaries whose window has ended and forgets the keys that
  // stayed quiet for a window. Cheap when nothing is due: the logger calls
  // it with each line it writes.
  void write_due_summaries();
  // Writes every count now (the exit path).
  void write_all_summaries();

  // The line a summary of `repeats` failures ends with.
  static std::string repeated_text(long long repeats, std::chrono::seconds window);

 private:
  struct Count {
    LoggerClass::Level level = LoggerClass::Level::Error;
    int written = 0;
    long long repeats = 0;
    double windowStart = 0;  // steady seconds
    std::string lastLine;
  };
  using Key = std::pair<std::string, std::string>;
  using Line = std::pair<LoggerClass::Level, std::string>;

  // Summaries of the counts whose window has ended by `now` (all with
  // `everything`), into `out`.
  void take_summaries(double now, bool everything, std::vector<Line>& out) QUILLON_REQUIRES(mutex_);
  void summary_of(const Count& count, const std::string& what, std::vector<Line>& out) const;
  // Kinds tracked for `source` (counted up to one past the bound).
  std::size_t kinds_of(const std::string& source) const QUILLON_REQUIRES(mutex_);
  void write(const std::vector<Line>& lines);

  LoggerClass& log_;
  const RepeatedFailureSettings settings_;
  const std::shared_ptr<Clock> clock_;
  // When write_due_summaries next has work, in steady milliseconds; the
  // largest value while nothing is tracked, so the logger's check reads no
  // clock then.
  std::atomic<long long> nextSweepMs_;
  Mutex mutex_;
  // Ordered by the texts themselves: no hash an outside party could steer.
  std::map<Key, Count> counts_ QUILLON_GUARDED_BY(mutex_);
  // Failures of sources past maxKeys, counted together.
  Count overflow_ QUILLON_GUARDED_BY(mutex_);
};

}  // namespace quillon
