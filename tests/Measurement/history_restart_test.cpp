// The history survives the process being killed while it writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Measurement/HistoryTestSupport.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// Runs in the child: writes one second per millisecond, flushing every 10 ms, until killed.
[[noreturn]] void write_until_killed(const std::filesystem::path& folder, double base) {
  try {
    test::CaptureLog log;
    test::FakeClock clock;
    clock.set(base);
    auto settings = test::quiet_settings(folder, clock, log);
    settings.flush_interval = std::chrono::milliseconds(10);
    LastValueContainer lvc(settings);
    for (long i = 0;; ++i) {
      // The clock moves together with the stamps, so each sample arrives at its own second.
      clock.set(base + double(i));
      // Steps 9, 19, 29 and so on are written as gaps. The parent checks the same pattern after
      // the restart.
      lvc.put_sample(i % 10 == 9 ? std::nullopt : std::optional(test::sample_of(double(i))), "K", base + double(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (...) {
  }
  // _exit skips the exit handlers and static destructors the child inherited through fork. Status
  // 3 marks a writer that ended by itself.
  _exit(3);
}

TEST(HistoryRestart, KilledWhileWritingThenReplayed) {
  test::TempDir dir;
  const auto db = dir / "buffer.db";
  const double base = 1'700'000'000.0;
  // The parent opens no database before the fork, because SQLite connections must not be carried
  // into a child process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) write_until_killed(dir.path(), base);

  // Wait for several flushes to have landed, then kill mid-stream.
  std::size_t seen = 0;
  test::eventually([&] {
    seen = test::read_rows(db).size();
    return seen >= 400;
  });
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
  // Checked only after the child is killed and reaped, so a failure here leaves no writer running.
  ASSERT_GE(seen, 400u);

  EXPECT_EQ(test::query_text(db, "PRAGMA integrity_check"), "ok");
  auto rows = test::read_rows(db);
  // More rows may have landed between the last poll and the kill, so seen is a lower bound.
  ASSERT_GE(rows.size(), seen);
  // Below 3600 rows the whole history fits into the window requested later, so the counts can be
  // compared exactly.
  ASSERT_LT(rows.size(), 3600u);
  const double last = rows.back().ts;

  test::CaptureLog log;
  test::FakeClock clock;
  // Half a second of silence adds no trailing gap to the window.
  clock.set(last + 0.5);
  LastValueContainer lvc(test::quiet_settings(dir.path(), clock, log));
  EXPECT_FALSE(log.contains("reset buffer db"));
  auto w = lvc.get_buffer_window("K", 3600);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->count, static_cast<long long>(rows.size()));  // every flushed second, no more
  EXPECT_EQ(w->timestamps.front(), base);
  EXPECT_EQ(w->timestamps.back(), last);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& v = w->result_data.at("LAeq")[i];
    if (i % 10 == 9) {
      EXPECT_FALSE(v) << i;
    } else {
      EXPECT_EQ(v, double(i)) << i;
    }
  }
}

}  // namespace
}  // namespace quillon
