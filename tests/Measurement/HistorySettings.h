#pragma once
// Settings of a history store made by a test.
#include <chrono>
#include <filesystem>

#include "Measurement/LastValueContainer.h"

namespace quillon::test {

// Settings for a test instance: its own folder, no start-up pause, and
// background passes far apart so each test drives flush and cleaning itself.
inline LastValueSettings quiet_settings(const std::filesystem::path& folder, std::shared_ptr<Clock> clock,
                                        LoggerClass& log) {
  LastValueSettings s;
  s.db_path = folder / "buffer.db";
  s.replay_wait = std::chrono::milliseconds(0);
  s.flush_interval = std::chrono::hours(1);
  s.cleanup_interval = std::chrono::hours(1);
  // Reads see what the test queued; the bound is only a safety net.
  s.read_wait = std::chrono::seconds(30);
  s.clock = std::move(clock);
  s.log = &log;
  return s;
}

}  // namespace quillon::test
