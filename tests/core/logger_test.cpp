#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/Logger.h"
#include "core/Notifier.h"
#include "support/Descriptors.h"
#include "support/Eventually.h"
#include "support/TestSupport.h"

using quillon::LoggerClass;
using quillon::LoggerSettings;
using quillon::test::read_file;
using quillon::test::TempDir;

namespace {

LoggerSettings settings_in(const TempDir& dir, std::int64_t max_bytes = 52428800) {
  LoggerSettings s;
  s.logs_folder = dir / "logs";
  s.max_bytes = max_bytes;
  s.categories = {{"readWrite", true}, {"Nerida", false}, {"general", true}};
  return s;
}

// The same, with lines below warning held until a flush or a warning.
LoggerSettings held_settings_in(const TempDir& dir, std::int64_t max_bytes = 52428800) {
  LoggerSettings s = settings_in(dir, max_bytes);
  s.flush_interval = std::chrono::hours(1);
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message part of each line, after "<stamp> - <LEVEL> - ".
std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    std::size_t first = line.find(" - ");
    std::size_t second = line.find(" - ", first + 3);
    out.push_back(line.substr(first + 3, second - first - 3) + "|" + line.substr(second + 3));
  }
  return out;
}

}  // namespace

TEST(Logger, LevelsReachTheirFiles) {
  TempDir dir;
  LoggerClass log(settings_in(dir));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/debug.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "logs/warning.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/error.log"));  // made with the first error
  log.debug("d");
  log.info("general", "i");
  log.warning("w");
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/error.log"));
  log.error("e");
  log.flush();
  EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")),
            (std::vector<std::string>{"DEBUG|d", "INFO|i", "WARNING|w", "ERROR|e"}));
  EXPECT_EQ(messages_of(read_file(dir / "logs/warning.log")), (std::vector<std::string>{"WARNING|w", "ERROR|e"}));
  EXPECT_EQ(messages_of(read_file(dir / "logs/error.log")), (std::vector<std::string>{"ERROR|e"}));
}

TEST(Logger, LineFormatAndTextForms) {
  TempDir dir;
  LoggerClass log(settings_in(dir));
  log.info("general", "Port", 8000);
  log.debug();
  log.debug("%s stays", true, false, nullptr, std::optional<int>(), 45.0, 0.1, quillon::Json{{"a", 1}});
  log.warning(std::runtime_error("boom"), std::filesystem::path("/x y/z"));
  log.flush();
  std::string text = read_file(dir / "logs/debug.log");
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 4u);
  std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - INFO - Port 8000$)");
  EXPECT_TRUE(std::regex_match(lines[0], stamp)) << lines[0];
  EXPECT_EQ(lines[1].substr(23), " - DEBUG - ");
  EXPECT_EQ(lines[2].substr(23), " - DEBUG - %s stays True False None None 45.0 0.1 {\"a\": 1}");
  EXPECT_EQ(lines[3].substr(23), " - WARNING - boom /x y/z");
}

// A message built as one text is written as it is; a single argument that
// only converts to a text (Json, a path) keeps its own log form.
TEST(Logger, ASingleArgumentKeepsItsOwnForm) {
  TempDir dir;
  LoggerClass log(settings_in(dir));
  const std::string built = "TCP P0001 870 read_single: #1; -> b'#1,M3;'";
  log.debug(built);
  log.info("general", std::string("info text"));
  log.info("Nerida", std::string("switched off"));
  log.warning(quillon::Json{{"a", 1}});
  log.error(quillon::Json("plain"));
  log.error(std::filesystem::path("/p q"));
  log.debug(quillon::Json(nullptr));
  log.warning(std::string());
  log.flush();
  EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")),
            (std::vector<std::string>{"DEBUG|" + built, "INFO|info text", "WARNING|{\"a\": 1}", "ERROR|plain",
                                      "ERROR|/p q", "DEBUG|None", "WARNING|"}));
}

// Texts, characters and whole numbers of every width, as a stream shows them.
TEST(Logger, PlainPartsKeepTheirStreamForm) {
  struct Streamed {};
  const char* none = nullptr;
  const char letters[] = "arr";
  std::string text = "str";
  std::error_code code = std::make_error_code(std::errc::timed_out);
  std::ostringstream expected_code;
  expected_code << code;
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {quillon::join_log_parts('x', static_cast<unsigned char>(200), static_cast<signed char>(-3)), "x 200 -3"},
      {quillon::join_log_parts(std::size_t{18446744073709551615u}, -9223372036854775807LL - 1, 0, -1),
       "18446744073709551615 -9223372036854775808 0 -1"},
      {quillon::join_log_parts(static_cast<unsigned short>(65535), static_cast<short>(-7), 42u, 7L), "65535 -7 42 7"},
      {quillon::join_log_parts(text, std::string_view("view"), letters, "lit", none, ""), "str view arr lit  "},
      {quillon::join_log_parts(code), expected_code.str()},
      {quillon::join_log_parts(std::optional<std::string>("in"), std::optional<long>(5)), "in 5"},
      {quillon::join_log_parts(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The stamp of each moment, also when moments go back and forth across
// seconds (the date of a second is kept between lines).
TEST(Logger, TimeStampOfEachMomentInLocalTime) {
  using namespace std::chrono;
  auto expected = [](system_clock::time_point t) {
    const std::time_t seconds = system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    char out[48];
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    std::snprintf(out, sizeof out, "%s,%03d", buf, static_cast<int>(ms));
    return std::string(out);
  };
  const system_clock::time_point base{seconds(1798761599)};  // a year's last second in UTC
  for (auto offset : {milliseconds(999), milliseconds(1000), milliseconds(5), milliseconds(1050), milliseconds(0),
                      milliseconds(86400 * 1000 + 70), milliseconds(999)}) {
    const auto t = base + offset;
    EXPECT_EQ(LoggerClass::time_stamp_of(t), expected(t));
  }
  EXPECT_EQ(LoggerClass::time_stamp_of(base + microseconds(2999)), expected(base + milliseconds(2)));
}

// The date and minute are looked up once a minute: moments across the
// clock changes of a zone with summer time still read as the zone's time.
TEST(Logger, TimeStampFollowsTheClockChangesOfTheZone) {
  using namespace std::chrono;
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  struct Case {
    long long unix_ms;
    const char* want;
  };
  const Case cases[] = {
      {1774745999999, "2026-03-29 01:59:59,999"},  // the last moment of winter time
      {1774746000000, "2026-03-29 03:00:00,000"},
      {1774746001250, "2026-03-29 03:00:01,250"},
      {1774746059000, "2026-03-29 03:00:59,000"},
      {1774746060000, "2026-03-29 03:01:00,000"},
      {1774745940000, "2026-03-29 01:59:00,000"},  // back again, to the minute before
      {1792889999000, "2026-10-25 02:59:59,000"},  // the last moment of summer time
      {1792890000000, "2026-10-25 02:00:00,000"},
      {1792890030007, "2026-10-25 02:00:30,007"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoggerClass::time_stamp_of(system_clock::time_point{milliseconds(c.unix_ms)}), c.want) << c.unix_ms;
  }
  if (saved) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, CategorySwitches) {
  TempDir dir;
  LoggerClass log(settings_in(dir));
  log.info("Nerida", "hidden");
  log.info("readWrite", "shown");
  log.info("notInTable", "also shown");
  log.flush();
  EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")),
            (std::vector<std::string>{"INFO|shown", "INFO|also shown"}));
  EXPECT_FALSE(log.category_enabled("Nerida"));
}

TEST(Logger, NotifierTextBecomesInfoLine) {
  TempDir dir;
  LoggerClass log(settings_in(dir));
  quillon::NotifierInterface& notifier = log;
  notifier.addMessage("Quillon is starting...");
  notifier.showNotifier();
  log.flush();
  EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")), (std::vector<std::string>{"INFO|Quillon is starting..."}));
}

TEST(Logger, RotatesBeforeTheLineThatReachesTheLimit) {
  TempDir dir;
  // Every line is 23 (stamp) + 11 (" - DEBUG - ") + 10 + 1 = 45 bytes.
  const std::int64_t line = 45;
  LoggerClass log(settings_in(dir, 3 * line + 1));
  for (int i = 0; i < 10; ++i) log.debug("message-" + std::to_string(i), "");
  log.flush();
  // Messages are "message-N " (10 chars): 3 lines fit below 136, the 4th rotates.
  auto live = messages_of(read_file(dir / "logs/debug.log"));
  auto one = messages_of(read_file(dir / "logs/debug.log.1"));
  auto two = messages_of(read_file(dir / "logs/debug.log.2"));
  EXPECT_EQ(live, (std::vector<std::string>{"DEBUG|message-9 "}));
  EXPECT_EQ(one, (std::vector<std::string>{"DEBUG|message-6 ", "DEBUG|message-7 ", "DEBUG|message-8 "}));
  EXPECT_EQ(two, (std::vector<std::string>{"DEBUG|message-3 ", "DEBUG|message-4 ", "DEBUG|message-5 "}));
  EXPECT_FALSE(std::filesystem::exists(dir / "logs/debug.log.3"));
  EXPECT_LE(static_cast<std::int64_t>(read_file(dir / "logs/debug.log.1").size()), 3 * line + 1);
}

TEST(Logger, OverlongLineRotatesThenIsWrittenWhole) {
  TempDir dir;
  LoggerClass log(settings_in(dir, 100));
  log.warning("short");
  std::string big(300, 'x');
  log.warning(big);
  EXPECT_EQ(messages_of(read_file(dir / "logs/warning.log")), (std::vector<std::string>{"WARNING|" + big}));
  EXPECT_EQ(messages_of(read_file(dir / "logs/warning.log.1")), (std::vector<std::string>{"WARNING|short"}));
}

TEST(Logger, ConcurrentLinesNeverMix) {
  TempDir dir;
  LoggerClass log(settings_in(dir, 4000));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.debug("thread", t, "line", i, std::string(20, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  log.flush();
  std::regex whole(R"(^.{23} - DEBUG - thread \d line \d+ (a{20}|b{20}|c{20}|d{20})$)");
  std::size_t count = 0;
  for (const char* name : {"logs/debug.log", "logs/debug.log.1", "logs/debug.log.2"}) {
    for (const auto& l : lines_of(read_file(dir / name))) {
      EXPECT_TRUE(std::regex_match(l, whole)) << l;
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
}

TEST(Logger, RotatesByTheCountFromTheSizeFoundAtOpening) {
  struct Case {
    const char* name;
    std::size_t existing_bytes;
    int lines;
    std::size_t live_lines;
    bool rotated;
  };
  // Lines are 45 bytes; the limit is 136.
  const Case cases[] = {{"empty file", 0, 3, 3, false},
                        {"empty file, fourth line", 0, 4, 1, true},
                        {"file of 100 bytes", 100, 1, 1, true},
                        {"file of 40 bytes", 40, 2, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir / "logs");
    quillon::test::write_file(dir / "logs/debug.log", std::string(c.existing_bytes, '.'));
    LoggerClass log(held_settings_in(dir, 3 * 45 + 1));
    for (int i = 0; i < c.lines; ++i) log.debug("message-" + std::to_string(i), "");
    log.flush();
    const auto live = read_file(dir / "logs/debug.log");
    EXPECT_EQ(std::filesystem::exists(dir / "logs/debug.log.1"), c.rotated);
    EXPECT_EQ(lines_of(live).size(), c.live_lines) << live;
    if (!c.rotated) {
      EXPECT_EQ(live.size(), c.existing_bytes + 45 * c.live_lines);
    }
  }
}

TEST(Logger, LinesBelowWarningWaitForTheFlushAndWarningsGoAtOnce) {
  TempDir dir;
  LoggerClass log(held_settings_in(dir));
  log.debug("buffered");
  log.info("general", "also buffered");
  EXPECT_EQ(read_file(dir / "logs/debug.log"), "");
  // A warning is in both files at once, after the lines logged before it.
  log.warning("now");
  EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")),
            (std::vector<std::string>{"DEBUG|buffered", "INFO|also buffered", "WARNING|now"}));
  EXPECT_EQ(messages_of(read_file(dir / "logs/warning.log")), (std::vector<std::string>{"WARNING|now"}));
  log.error("failed");
  EXPECT_EQ(messages_of(read_file(dir / "logs/error.log")), (std::vector<std::string>{"ERROR|failed"}));
}

namespace {
// Makes "made: <packed>" from the bytes handed in.
void make_marked(std::string& out, std::string_view packed) {
  out += "made: ";
  out += packed;
}

// A logger without files of its own: it sees every line through write().
class SeenLog : public LoggerClass {
 public:
  void write(Level level, const std::string& message) override {
    seen.push_back(std::string(level_name(level)) + "|" + message);
  }
  std::vector<std::string> seen;
};
}  // namespace

// A line break inside a message never starts a line without a time stamp:
// it is written as \n or \r, on every path a line takes to the file.
TEST(Logger, EveryEntryKeepsToOneLine) {
  TempDir dir;
  LoggerClass log(settings_in(dir));
  log.info("general", "\nNew connection from", "127.0.0.1:5000");
  log.warning(std::string("two\nlines\r\n"));
  log.write_made_later(LoggerClass::Level::Debug, make_marked, "made\nlater");
  log.flush();
  const std::string text = read_file(dir / "logs/debug.log");
  EXPECT_EQ(messages_of(text), (std::vector<std::string>{"INFO|\\nNew connection from 127.0.0.1:5000",
                                                        "WARNING|two\\nlines\\r\\n", "DEBUG|made: made\\nlater"}));
  for (const auto& line : lines_of(text)) EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d{2}-\d{2} )"))) << line;
}

// A line whose message the flushing thread makes keeps its place among the
// thread's lines and the time stamp of its writing; a warning is made and
// written at once.
TEST(Logger, LinesMadeLaterKeepTheirPlaceAndTheirTime) {
  TempDir dir;
  LoggerClass log(held_settings_in(dir));
  log.debug("first");
  const std::string before = LoggerClass::time_stamp_now();
  log.write_made_later(LoggerClass::Level::Info, make_marked, "second");
  const std::string after = LoggerClass::time_stamp_now();
  log.info("general", "third");
  std::string packed("bytes \0 and all", 15);
  log.write_made_later(LoggerClass::Level::Debug, make_marked, packed);
  packed.assign("changed after the call");  // the logger keeps its own copy
  EXPECT_EQ(read_file(dir / "logs/debug.log"), "");
  log.write_made_later(LoggerClass::Level::Warning, make_marked, "at once");
  EXPECT_EQ(messages_of(read_file(dir / "logs/warning.log")), (std::vector<std::string>{"WARNING|made: at once"}));
  log.flush();
  const std::string text = read_file(dir / "logs/debug.log");
  EXPECT_EQ(messages_of(text),
            (std::vector<std::string>{"DEBUG|first", "INFO|made: second", "INFO|third",
                                      "DEBUG|made: " + std::string("bytes \0 and all", 15), "WARNING|made: at once"}));
  const std::string stamp = lines_of(text).at(1).substr(0, 23);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);

  SeenLog seen;
  seen.write_made_later(LoggerClass::Level::Info, make_marked, "through write");
  EXPECT_EQ(seen.seen, (std::vector<std::string>{"INFO|made: through write"}));
}

// Pieces come back to the maker as they were given, each whole: empty
// ones, bytes that look like a size and a NUL among them, buffered or at once.
void make_from_three_pieces(std::string& out, std::string_view packed) {
  LoggerClass::Pieces in(packed);
  for (int i = 0; i < 3; ++i) {
    out += i == 0 ? "<" : "|<";
    out += in.next();
    out += '>';
  }
}

TEST(Logger, PiecesReachTheMakerWhole) {
  const std::string odd("\x05\0\0\0x", 5);
  struct Case {
    std::array<std::string_view, 3> pieces;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"TCP 1 410", "#1;", "#1,S1;"}, "<TCP 1 410>|<#1;>|<#1,S1;>"},
      {{"", "a", ""}, "<>|<a>|<>"},
      {{odd, "after", "1"}, "<" + odd + ">|<after>|<1>"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LoggerClass log(held_settings_in(dir));
    const auto& [a, b, c3] = c.pieces;
    log.write_pieces_later(LoggerClass::Level::Info, make_from_three_pieces, {a, b, c3});
    log.write_pieces_later(LoggerClass::Level::Warning, make_from_three_pieces, {a, b, c3});
    log.flush();
    EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")),
              (std::vector<std::string>{"INFO|" + c.message, "WARNING|" + c.message}));
  }
  LoggerClass::Pieces cut(std::string_view("\x09\0\0\0abc", 7));
  EXPECT_EQ(cut.next(), "abc");  // a size past the end gives what is there
  EXPECT_EQ(cut.next(), "");
}

// Each thread formats its lines into a buffer of its own; whatever the
// hand-overs, a thread's lines reach the file in its order, a warning after
// the thread's earlier lines, and none is lost, also of threads that ended;
// lines made by the flushing thread among them.
TEST(Logger, EachThreadsLinesKeepTheirOrderThroughTheHandOvers) {
  TempDir dir;
  auto settings = settings_in(dir);
  settings.flush_interval = std::chrono::milliseconds(1);  // hand-overs while the threads write
  LoggerClass log(settings);
  constexpr int kThreads = 6, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 500 == 499) {
          log.warning("thread", t, "line", i);
        } else if (i % 3 == 1) {
          const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
          log.write_made_later(LoggerClass::Level::Info, [](std::string& out, std::string_view packed) { out += packed; },
                               text);
        } else {
          log.info("general", "thread", t, "line", i);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  log.flush();
  std::vector<int> next(kThreads, 0);
  std::regex form(R"(^.{23} - (INFO|WARNING) - thread (\d) line (\d+)$)");
  for (const auto& line : lines_of(read_file(dir / "logs/debug.log"))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    const int t = std::stoi(m[2]), i = std::stoi(m[3]);
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order: " << line;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(Logger, AThreadsFullBufferIsHandedOverBeforeTheFlush) {
  TempDir dir;
  LoggerClass log(held_settings_in(dir));
  const std::string text(100, 'x');
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) log.debug(text);  // 20 KB: past what one thread may hold
  });
  writer.join();
  // Written with no flush: a thread holds a few KB at most.
  const auto written = lines_of(read_file(dir / "logs/debug.log")).size();
  EXPECT_GE(written, 100u);
  EXPECT_LT(written, 200u);
  log.flush();
  EXPECT_EQ(lines_of(read_file(dir / "logs/debug.log")).size(), 200u);
}

TEST(Logger, BufferedLinesReachTheFileWithinTheInterval) {
  TempDir dir;
  auto settings = settings_in(dir);
  settings.flush_interval = std::chrono::milliseconds(200);
  LoggerClass log(settings);
  for (int round = 0; round < 3; ++round) {
    const std::string text = "line " + std::to_string(round);
    log.debug(text);
    EXPECT_TRUE(quillon::test::wait_for_file_text(dir / "logs/debug.log", text, std::chrono::seconds(10))) << text;
  }
}

// The threads of this process other than the calling one.
std::set<std::string> other_threads() {
  std::set<std::string> tids;
  const std::string self = std::to_string(gettid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    if (entry.path().filename() != self) tids.insert(entry.path().filename());
  return tids;
}

TEST(Logger, ARenewedFlusherIsAFreshThreadThatGoesOnFlushing) {
  TempDir dir;
  auto settings = settings_in(dir);
  settings.flush_interval = std::chrono::milliseconds(200);
  LoggerClass log(settings);
  // Renewed with lines waiting and with none: the flusher sleeps in between.
  for (const bool lines_waiting : {true, false}) {
    SCOPED_TRACE(lines_waiting);
    // The flusher, and any thread of the runtime's own (a sanitizer's).
    const auto before = other_threads();
    if (lines_waiting) log.debug("before the renewal");
    log.renew_flusher();
    // One thread has ended and one has come: the flusher, renewed.
    EXPECT_TRUE(quillon::test::eventually([&] {
      const auto now = other_threads();
      std::vector<std::string> changed;
      std::set_symmetric_difference(before.begin(), before.end(), now.begin(), now.end(),
                                    std::back_inserter(changed));
      return now.size() == before.size() && changed.size() == 2;
    }));
    const std::string after = lines_waiting ? "after the renewal" : "after an idle renewal";
    log.debug(after);
    EXPECT_TRUE(quillon::test::wait_for_file_text(dir / "logs/debug.log", after, std::chrono::seconds(10)));
  }
  const auto messages = messages_of(read_file(dir / "logs/debug.log"));
  EXPECT_EQ(messages, (std::vector<std::string>{"DEBUG|before the renewal", "DEBUG|after the renewal",
                                                "DEBUG|after an idle renewal"}));
}

TEST(Logger, EndingTheLoggerFlushesWhatIsBuffered) {
  TempDir dir;
  {
    LoggerClass log(held_settings_in(dir));
    log.debug("last words");
  }
  EXPECT_EQ(messages_of(read_file(dir / "logs/debug.log")), (std::vector<std::string>{"DEBUG|last words"}));
}

TEST(Logger, ErrorLogThatCannotBeOpenedIsReportedAndTriedAgain) {
  // error.log is opened with the first error; each case spoils that opening
  // and then mends it.
  enum class Spoil { FolderInTheFilesPlace, NoDescriptorLeft };
  for (const Spoil spoil : {Spoil::FolderInTheFilesPlace, Spoil::NoDescriptorLeft}) {
    if (spoil == Spoil::NoDescriptorLeft && quillon::test::kTypeCheckNeedsDescriptors) continue;
    SCOPED_TRACE(spoil == Spoil::NoDescriptorLeft ? "no descriptor left" : "a folder in the file's place");
    TempDir dir;
    LoggerClass log(settings_in(dir));
    const auto error_log = dir / "logs/error.log";
    testing::internal::CaptureStderr();
    // Nothing between spoiling and mending may need a descriptor, the
    // sanitizers' checks included.
    std::optional<quillon::test::DescriptorExhaustion> exhaustion;
    if (spoil == Spoil::NoDescriptorLeft) exhaustion.emplace();
    else std::filesystem::create_directories(error_log);
    log.error("lost");
    if (exhaustion) exhaustion->release();
    else std::filesystem::remove(error_log);
    const std::string reported = testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("--- Logging error ---\ncannot open log file " + error_log.string()), std::string::npos)
        << reported;
    log.error("kept");
    EXPECT_EQ(messages_of(read_file(error_log)), (std::vector<std::string>{"ERROR|kept"}));
    // The files that were open took both lines.
    EXPECT_EQ(messages_of(read_file(dir / "logs/warning.log")), (std::vector<std::string>{"ERROR|lost", "ERROR|kept"}));
  }
}

TEST(Logger, FailingFolderStopsCreation) {
  TempDir dir;
  quillon::test::write_file(dir / "logs", "a file, not a folder");
  EXPECT_ANY_THROW(LoggerClass log(settings_in(dir)));
}

TEST(Notifiers, FanOutInOrder) {
  struct Recorder : quillon::NotifierInterface {
    std::vector<std::string>* seen;
    std::string tag;
    bool fail = false;
    Recorder(std::vector<std::string>* s, std::string t, bool f = false) : seen(s), tag(std::move(t)), fail(f) {}
    void addMessage(const std::string& m) override {
      if (fail) throw std::runtime_error("member failed");
      seen->push_back(tag + ":" + m);
    }
  };
  std::vector<std::string> seen;
  Recorder a(&seen, "a"), b(&seen, "b"), bad(&seen, "x", true);
  quillon::NotifierList inner({&b});
  quillon::NotifierList outer({&a, &inner, &a});
  outer.addMessage("hi");
  EXPECT_EQ(seen, (std::vector<std::string>{"a:hi", "b:hi", "a:hi"}));

  seen.clear();
  quillon::NotifierList failing({&a, &bad, &b});
  EXPECT_THROW(failing.addMessage("m"), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:m"}));

  quillon::NotifierList empty;
  empty.addMessage("nothing");
  empty.showNotifier();

  std::ostringstream out;
  quillon::PrintNotifier print(out);
  print.addMessage("Quillon is ready!");
  print.addMessage("");
  EXPECT_EQ(out.str(), "Quillon is ready!\n\n");
}

namespace quillon {
namespace {

TEST(Logger, OutsideTextIsEscapedAndLongTextCapped) {
  const std::pair<std::string, std::string> escapes[] = {
      {"plain name", "plain name"},
      {"two\nlines\r\tand\\", "two\\nlines\\r\\tand\\\\"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"caf\xC3\xA9", "caf\\xc3\\xa9"},
  };
  for (const auto& [text, shown] : escapes) EXPECT_EQ(escaped_text(text), shown) << shown;
  EXPECT_EQ(capped_log_text("short"), "short");
  EXPECT_EQ(capped_log_text(std::string(kLoggedTextLimit, 'a')), std::string(kLoggedTextLimit, 'a'));
  EXPECT_EQ(capped_log_text(std::string(5000, 'a')), std::string(kLoggedTextLimit, 'a') + "... (5000 characters)");
}

}  // namespace
}  // namespace quillon
