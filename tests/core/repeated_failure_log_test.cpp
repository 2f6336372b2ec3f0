// A failure one party repeats at will: the first few written, then counted
// and summed up once a minute, on virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/RepeatedFailureLog.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;

TEST(RepeatedFailureLog, FirstFewWrittenThenCountedAndSummedUpOnceAMinute) {
  test::CaptureLog log;
  test::FakeClock clock(0.0);
  RepeatedFailureLog failures(log, {}, clock.handle());
  // A channel's unknown request every 10 ms for three minutes.
  for (int tick = 0; tick < 18000; ++tick) {
    // Dividing by 100 gives seconds: ticks 0 to 5999 fill the first minute and tick 6000 falls
    // exactly on 60.0.
    clock.set(tick / 100.0);
    failures.failure(Level::Error, "WebSocket channel main", "Unknown command",
                     "Unknown command: n" + std::to_string(tick % 32));
  }
  // Three of the first minute's 6,000 failures were written, which leaves 5,997. The last is tick
  // 5999, and 5999 % 32 = 15.
  const std::string summary =
      "Unknown command from WebSocket channel main repeated 5,997 times in the last minute; the last: ";
  // Nothing in the loop asks for summaries, so failure() itself writes one that is due, before it
  // counts the new failure. A summary does not bring back the first three lines: ticks 6000 to
  // 11999 are all counted, 6,000 in all, ending with 11999 % 32 = 31.
  EXPECT_EQ(log.formatted(), (std::vector<std::string>{
                                 "ERROR Unknown command: n0",
                                 "ERROR Unknown command: n1",
                                 "ERROR Unknown command: n2",
                                 "ERROR " + summary + "Unknown command: n15",
                                 "ERROR Unknown command from WebSocket channel main repeated 6,000 times in the "
                                 "last minute; the last: Unknown command: n31",
                             }));
  // The last minute's count comes with the next due check, without a failure.
  clock.set(180.0);
  // The loop ended at 179.99, just short of the third minute's end, so ticks 12000 to 17999 are
  // still unreported here; 17999 % 32 = 15.
  failures.write_due_summaries();
  EXPECT_EQ(log.size(), 6u);
  EXPECT_TRUE(log.has(Level::Error, "Unknown command from WebSocket channel main repeated 6,000 times in the last "
                                    "minute; the last: Unknown command: n15"))
      << log.all();
  // Quiet for a whole minute: forgotten, so the next failure is written again.
  clock.set(300.0);
  // Nothing was counted since 180.0, so this drops the key and its allowance of written lines
  // starts afresh. Otherwise the next failure would only be counted.
  failures.write_due_summaries();
  failures.failure(Level::Error, "WebSocket channel main", "Unknown command", "Unknown command: again");
  EXPECT_EQ(log.lines().back().text, "Unknown command: again");
}

// Mixes three pairs of source and kind and checks the log's size after each step, so a wrong
// decision shows at the step that made it.
TEST(RepeatedFailureLog, EachSourceAndEachKindCountsOnItsOwn) {
  struct Step {
    const char* source;
    const char* kind;
    bool written;
  };
  // Two lines are written per pair. The first client's unknown command comes four times, so two
  // are held back; the other two pairs come three times each, so one of each is.
  const Step steps[] = {
      {"client 192.0.2.1", "Unknown command", true},   {"client 192.0.2.1", "Unknown command", true},
      {"client 192.0.2.1", "Unknown command", false},  {"client 192.0.2.2", "Unknown command", true},
      {"client 192.0.2.1", "Login refused", true},     {"client 192.0.2.1", "Unknown command", false},
      {"client 192.0.2.2", "Unknown command", true},   {"client 192.0.2.2", "Unknown command", false},
      {"client 192.0.2.1", "Login refused", true},     {"client 192.0.2.1", "Login refused", false},
  };
  test::CaptureLog log;
  test::FakeClock clock(0.0);
  RepeatedFailureSettings settings;
  settings.writtenFirst = 2;
  RepeatedFailureLog failures(log, settings, clock.handle());
  std::size_t expected = 0;
  for (const auto& step : steps) {
    failures.failure(Level::Warning, step.source, step.kind, std::string(step.kind) + " by " + step.source);
    // The bool adds 0 or 1, so the ten steps end at six lines.
    expected += step.written;
    EXPECT_EQ(log.size(), expected) << step.source << " " << step.kind;
  }
  // One summary per key that counted something, at its own level.
  clock.set(60.0);
  failures.write_due_summaries();
  EXPECT_EQ(log.size(), expected + 3);
  EXPECT_TRUE(log.has(Level::Warning, "Unknown command from client 192.0.2.1 repeated 2 times in the last minute; "
                                      "the last: Unknown command by client 192.0.2.1"))
      << log.all();
  EXPECT_TRUE(log.has_prefix(Level::Warning, "Unknown command from client 192.0.2.2 repeated 1 time in the last"));
  EXPECT_TRUE(log.has_prefix(Level::Warning, "Login refused from client 192.0.2.1 repeated 1 time in the last"));
}

TEST(RepeatedFailureLog, TheTableOfSourcesIsBoundedAndTheRestShareOneCount) {
  test::CaptureLog log;
  test::FakeClock clock(0.0);
  RepeatedFailureSettings settings;
  settings.maxKeys = 4;
  settings.writtenFirst = 1;
  RepeatedFailureLog failures(log, settings, clock.handle());
  // A crowd of sources, each failing once a second for a minute.
  for (int second = 0; second < 60; ++second) {
    clock.set(second);
    for (int source = 0; source < 1000; ++source) {
      // The two numbers keep the sources distinct: source 999 becomes 3 and 231, as 3 * 256 + 231
      // = 999.
      failures.failure(Level::Error, "client 10.0." + std::to_string(source / 256) + "." + std::to_string(source % 256),
                       "Unknown command", "Unknown command: x");
    }
  }
  // Sources 0 to 3 fill the table in the first second. The other 996 go to the shared count, which
  // writes no first line of its own.
  EXPECT_EQ(log.size(), 4u);  // the first line of each source tracked
  clock.set(60.0);
  failures.write_due_summaries();
  // Each tracked source had 59 of its 60 failures held back, which gives four summaries, and the
  // shared count adds one.
  EXPECT_EQ(log.size(), 4u + 4u + 1u);
  // 996 untracked sources times 60 seconds make 59,760.
  EXPECT_TRUE(log.has_prefix(Level::Error, "Failures from more than 4 sources repeated 59,760 times in the last minute"))
      << log.all();
}

TEST(RepeatedFailureLog, ASourceThatVariesItsFailureGetsNoMoreLines) {
  test::CaptureLog log;
  test::FakeClock clock(0.0);
  RepeatedFailureLog failures(log, {}, clock.handle());
  // 20 kinds (a reason with a byte position, say), each ten times.
  for (int round = 0; round < 10; ++round) {
    for (int kind = 0; kind < 20; ++kind) {
      const std::string text = "Invalid JSON received: at byte " + std::to_string(kind) + ": syntax error";
      // The text is both kind and message, so each byte position is a new kind. Without a limit on
      // kinds per source, the 20 kinds would get three lines each, 60 in all.
      failures.failure(Level::Error, "WebSocket client 192.0.2.9", text, text);
    }
  }
  // Three lines of each of the first eight kinds, three of the rest together.
  EXPECT_EQ(log.size(), 8u * 3u + 3u);
  clock.set(60.0);
  failures.write_due_summaries();
  // Eight kinds with seven of their ten held back give eight summaries; the ninth covers the other
  // twelve kinds.
  EXPECT_EQ(log.size(), 8u * 3u + 3u + 9u);
  // Twelve kinds times ten rounds make 120, less the three written. Kind 19 ends every round, so
  // its text is the last.
  EXPECT_TRUE(log.has(Level::Error, "Other failures from WebSocket client 192.0.2.9 repeated 117 times in the last "
                                    "minute; the last: Invalid JSON received: at byte 19: syntax error"))
      << log.all();
  // Another source is not held back by the first one's kinds.
  failures.failure(Level::Error, "WebSocket client 192.0.2.10", "Invalid JSON received: x", "x");
  EXPECT_EQ(log.lines().back().text, "x");
}

TEST(RepeatedFailureLog, OutsideTextInTheKeysIsCutAndEscaped) {
  test::CaptureLog log;
  test::FakeClock clock(0.0);
  RepeatedFailureSettings settings;
  // With none written at once, the summary is the only line, and it has to carry the source text.
  settings.writtenFirst = 0;
  RepeatedFailureLog failures(log, settings, clock.handle());
  // Copied raw, the line break would make the rest look like a log entry of its own.
  const std::string forged = "channel a\n2026-01-01 00:00:00,000 - ERROR - forged" + std::string(10000, 'x');
  // i % 1 is always 0, so all three failures share one key.
  for (int i = 0; i < 3; ++i) failures.failure(Level::Error, forged + std::to_string(i % 1), "Unknown command", "u");
  clock.set(60.0);
  failures.write_due_summaries();
  ASSERT_EQ(log.size(), 1u);
  const std::string line = log.lines()[0].text;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("channel a\\n2026"), std::string::npos) << line;
  // The source alone is over 10,000 characters. The cut must still leave the repeat count, which
  // comes after it.
  EXPECT_LT(line.size(), 400u);
  EXPECT_NE(line.find("repeated 3 times"), std::string::npos);
}

TEST(RepeatedFailureLog, TheLoggerSumsUpAtItsNextLine) {
  test::TempDir dir;
  // Folder and clock are declared before the logger, so they outlive it.
  test::FakeClock clock(0.0);
  LoggerSettings settings;
  settings.logs_folder = dir.path();
  settings.clock = clock.handle();
  LoggerClass log(settings);
  for (int i = 0; i < 500; ++i) log.repeatable_error("instrument 630001", "Parse fail", "Parse fail: bad round");
  clock.set(61.0);
  // This call makes the logger write the summary that is due; its own text is not among the four
  // lines of error.log.
  log.info("general", "an ordinary line");
  log.flush();
  const std::string errors = test::read_file(dir.path() / "error.log");
  std::size_t lines = 0;
  for (char c : errors) lines += c == '\n';
  // Three lines written at once and one summary for the other 497.
  EXPECT_EQ(lines, 4u) << errors;
  EXPECT_NE(errors.find("Parse fail from instrument 630001 repeated 497 times in the last minute; the last: "
                        "Parse fail: bad round\n"),
            std::string::npos)
      << errors;
}

}  // namespace
}  // namespace quillon
