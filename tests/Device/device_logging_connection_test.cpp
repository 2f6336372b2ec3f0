/*
 * Checks what LoggingConnection writes to the log and that it passes calls, results and exceptions
 * through unchanged. ScriptLink plays the wrapped link, answering or failing from a queue, and
 * CaptureLog collects the lines with their levels. Most tests take a Fixture, fill the script,
 * call the wrapper and compare whole log lines, so a change of wording in the wrapper shows up
 * here. The quoting helpers are tested on their own, and the later tests cover shared switches,
 * nested wrappers and relabelling from another thread.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Device/exceptions.h"
#include "Device/links/FakeConnection.h"
#include "Device/links/LoggingConnection.h"
#include "support/CaptureLog.h"

namespace quillon {
namespace {

using test::CaptureLog;
using Level = LoggerClass::Level;

// A link whose reads and exchanges answer or fail from a script.
class ScriptLink : public ConnectionInterface {
 public:
  explicit ScriptLink(connectionEnum kind = connectionEnum::UNDEFINED) : ConnectionInterface(1234, 64) {
    con_type = kind;
  }
  void write(std::string_view command, int, bool) override {
    // The failure comes before the command is recorded, so written holds only commands that got
    // through.
    if (fail_write) throw std::runtime_error("write broke");
    written.emplace_back(command);
  }
  std::string read(int) override { return next(); }
  void begin_transaction() override {}
  void end_transaction() override {}
  // Overridden so that a whole exchange takes one script item, just like a plain read. Both draw
  // from the same queue, so a test that mixes them must queue items in call order.
  std::string read_single(const std::string& command, bool, int) override {
    written.push_back(command);
    return next();
  }
  void clear_queue() override { ++clears; }

  // "!" fails with an error, "!D" with Disconnected.
  std::deque<std::string> script;
  std::vector<std::string> written;
  bool fail_write = false;
  int clears = 0;

 private:
  std::string next() {
    // One call more than scripted ends in an error too, with its own text so that it is not taken
    // for a planned "timed out".
    if (script.empty()) throw std::runtime_error("script used up");
    std::string item = script.front();
    // Removed before the failure check, so each failure happens once and the next call sees the
    // following item.
    script.pop_front();
    if (item == "!D") throw Disconnected();
    if (item == "!") throw std::runtime_error("timed out");
    return item;
  }
};

struct Fixture {
  std::shared_ptr<ScriptLink> link = std::make_shared<ScriptLink>(connectionEnum::TCP);
  std::shared_ptr<LogEnabler> sw = std::make_shared<LogEnabler>();
  CaptureLog log;
  // Declared last because it is built from link and sw and points at log; it is also destroyed
  // first, while the log still exists. 500 is the length limit for data shown in full.
  LoggingConnection wrapper{link, "12345", "410", sw, 500, &log};
};

// The prefix is kind, serial and type, except that a USB link leaves the kind out. The wrapper
// must also show the wrapped link's own kind, timeout and buffer size, here the 1234 and 64 that
// ScriptLink passes to its base.
TEST(LoggingConnection, PrefixNamesLinkKindSerialAndType) {
  struct Case {
    connectionEnum kind;
    const char* serial;
    const char* type;
    const char* prefix;
  };
  const Case cases[] = {
      {connectionEnum::USB, "12345", "410", "12345 410"},
      {connectionEnum::TCP, "12345", "410", "TCP 12345 410"},
      {connectionEnum::UNDEFINED, "12345", "410", "Undefined 12345 410"},
      {connectionEnum::UNDEFINED, "serial", "unknown", "Undefined serial unknown"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    LoggingConnection wrapper(std::make_shared<ScriptLink>(c.kind), c.serial, c.type, nullptr, 500, &log);
    EXPECT_EQ(wrapper.logPrefix(), c.prefix);
    EXPECT_EQ(wrapper.con_type, c.kind);
    EXPECT_EQ(wrapper.defaultTimeout, 1234);
    EXPECT_EQ(wrapper.bufferSize, 64);
  }
  CaptureLog log;
  LoggingConnection defaults(std::make_shared<ScriptLink>(), "unknown", "unknown", nullptr, 500, &log);
  EXPECT_EQ(defaults.logPrefix(), "Undefined unknown unknown");
}

TEST(LoggingConnection, QuotedForms) {
  struct Case {
    std::string data;
    const char* text;
    const char* bytes;
  };
  // Single quotes are the rule. Text holding a single quote but no double one goes between double
  // quotes, and text holding both goes back to single quotes with the inner single ones escaped.
  // The last case gives its length because a plain literal would end at the leading zero byte.
  const Case cases[] = {
      {"#1,M?;", "'#1,M?;'", "b'#1,M?;'"},
      {"", "''", "b''"},
      {"a'b", "\"a'b\"", "b\"a'b\""},
      {"a'b\"c", "'a\\'b\"c'", "b'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'", "b'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'", "b'\\t\\n\\r'"},
      {std::string("\x00\x01\x1f\x7f\xff", 5), "'\\x00\\x01\\x1f\\x7f\\xff'", "b'\\x00\\x01\\x1f\\x7f\\xff'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted_text(c.data), c.text) << c.text;
    EXPECT_EQ(quoted_bytes(c.data), c.bytes) << c.bytes;
  }
}

// Every byte that needs an escape, and the edges of the plain ones, at
// every place of a longer text: the form is the same wherever it stands.
TEST(LoggingConnection, QuotedFormsOfEachByteAtEachPlace) {
  // A second, simple form of the escaping rules to compare against. The named escapes come first,
  // since tab, newline and carriage return are below 32 and would otherwise turn into hex.
  const auto escaped = [](unsigned char c, char quote) -> std::string {
    switch (c) {
      case '\\': return "\\\\";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\r': return "\\r";
      default: break;
    }
    if (c == static_cast<unsigned char>(quote)) return std::string("\\") + quote;
    // 31 becomes \x1f while 32 stays a space, and 126 stays plain while 127 becomes \x7f.
    if (c < 32 || c >= 127) {
      // Room for the backslash, the x, two digits and the closing zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      return hex;
    }
    return std::string(1, static_cast<char>(c));
  };
  const unsigned char bytes[] = {0, 9, 10, 13, 31, 32, 39, 92, 126, 127, 128, 255};
  // Twelve bytes at 24 places give 288 texts, each with one changed letter, so a fault at a single
  // position cannot hide.
  for (const unsigned char b : bytes) {
    for (std::size_t place = 0; place < 24; ++place) {
      std::string data = "abcdefghijklmnopqrstuvwx";
      data[place] = static_cast<char>(b);
      // A lone single quote makes the text go between double quotes.
      const char quote = b == '\'' ? '"' : '\'';
      const std::string expected =
          "b" + std::string(1, quote) + data.substr(0, place) + escaped(b, quote) + data.substr(place + 1) + quote;
      EXPECT_EQ(quoted_bytes(data), expected) << int(b) << " at " << place;
    }
  }
  // A text with a single quote and no double one goes between double quotes.
  EXPECT_EQ(quoted_text("0123456'89abcdef\"x"), "'0123456\\'89abcdef\"x'");
  // The same text without its later double quote gets the other quotes: the choice depends on the
  // whole text, not on the first quote met.
  EXPECT_EQ(quoted_text("0123456'89abcdef"), "\"0123456'89abcdef\"");
}

// The line is written only once the link has taken the command. A failed write leaves the log
// empty at each level, and the caller learns of it from the exception alone.
TEST(LoggingConnection, WriteLogsCommandAndFailedWriteLogsNothing) {
  Fixture f;
  f.wrapper.write("#1,M?;", 4000, true);
  EXPECT_TRUE(f.log.has(Level::Info, "TCP 12345 410 write: '#1,M?;'"));
  f.log.clear();
  f.link->fail_write = true;
  EXPECT_THROW(f.wrapper.write("#1,M?;", 4000, true), std::runtime_error);
  EXPECT_TRUE(f.log.lines().empty());
}

TEST(LoggingConnection, LengthLimitsDifferBetweenReadAndExchange) {
  struct Case {
    bool exchange;
    std::size_t length;
    bool shown;
  };
  // A read shows 500 bytes and hides 501, an exchange shows 499 and hides 500. Hidden data is
  // replaced by its length, "501bytes" for a read and plain "500" for an exchange.
  const Case cases[] = {{false, 500, true}, {false, 501, false}, {true, 499, true}, {true, 500, false}};
  for (const auto& c : cases) {
    Fixture f;
    const std::string data(c.length, 'x');
    f.link->script.push_back(data);
    if (c.exchange) {
      EXPECT_EQ(f.wrapper.read_single("#3,A?;", true, 100), data);
    } else {
      EXPECT_EQ(f.wrapper.read(100), data);
    }
    const auto info = f.log.texts(Level::Info);
    // Checked with ASSERT because the lines below index the first entry.
    ASSERT_EQ(info.size(), 1u);
    const std::string head = c.exchange ? "TCP 12345 410 read_single: #3,A?; -> " : "TCP 12345 410 read: ";
    const std::string tail = c.shown ? quoted_bytes(data)
                                     : std::to_string(c.length) + (c.exchange ? "" : "bytes");
    EXPECT_EQ(info[0], head + tail) << c.length;
  }
}

TEST(LoggingConnection, RepeatedFailuresAreFoldedPerOperation) {
  Fixture f;
  for (const char* item : {"!", "!", "!", "#1;", "!"}) f.link->script.push_back(item);
  // A failed read in the middle of the exchange run neither counts for it nor ends it.
  for (int i = 0; i < 2; ++i) EXPECT_THROW(f.wrapper.read_single("#1;", true, 100), std::runtime_error);
  // Two items are used up by now, so this puts the read's failure ahead of the third exchange
  // failure.
  f.link->script.push_front("!");
  EXPECT_THROW(f.wrapper.read(100), std::runtime_error);
  EXPECT_THROW(f.wrapper.read_single("#1;", true, 100), std::runtime_error);
  // The success ends the run of failures, so the next one is logged as an error again and not as
  // "repeated 4x".
  EXPECT_EQ(f.wrapper.read_single("#1;", true, 100), "#1;");
  EXPECT_THROW(f.wrapper.read_single("#1;", true, 100), std::runtime_error);

  const std::vector<std::string> errors{"TCP 12345 410 read_single: #1; -> timed out",
                                        "TCP 12345 410 read: timed out",
                                        "TCP 12345 410 read_single: #1; -> timed out"};
  EXPECT_EQ(f.log.texts(Level::Error), errors);
  // Only the second and third failures of the exchange run are here; the first of a run goes to
  // the error level without a count.
  const std::vector<std::string> debug{"TCP 12345 410 read_single: #1; -> timed out (repeated 2x)",
                                       "TCP 12345 410 read_single: #1; -> timed out (repeated 3x)"};
  EXPECT_EQ(f.log.texts(Level::Debug), debug);
}

TEST(LoggingConnection, LostInstrumentIsLoggedWithItsReasonAndPassedOn) {
  Fixture f;
  f.link->script.push_back("!D");
  // The exception must keep its type, since callers tell a lost instrument from a timeout by it.
  EXPECT_THROW(f.wrapper.read_single("#3,A?;", true, 100), Disconnected);
  EXPECT_EQ(f.log.texts(Level::Error),
            std::vector<std::string>{"TCP 12345 410 read_single: #3,A?; -> instrument disconnected"});
}

TEST(LoggingConnection, ControlCharactersInLoggedCommandsAreEscaped) {
  Fixture f;
  f.link->script.push_back("#1;");
  // The command is logged without quotes around it, so escaping is what keeps the newline from
  // starting a second log line and the escape character from reaching a terminal.
  f.wrapper.read_single("#1;\nERROR - forged line\x1b[2J", true, 100);
  const auto info = f.log.texts(Level::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "TCP 12345 410 read_single: #1;\\nERROR - forged line\\x1b[2J -> b'#1;'");
  EXPECT_EQ(info[0].find('\n'), std::string::npos);
}

TEST(LoggingConnection, SwitchOffSilencesTrafficButNotFailuresOrClearing) {
  Fixture f;
  f.sw->disable();
  // The write takes no item: the first goes to the read, the second to the exchange and the "!" to
  // the failing read.
  f.link->script = {"abc", "#1;", "!"};
  f.wrapper.write("#1;", 100, true);
  f.wrapper.read(100);
  f.wrapper.read_single("#1;", true, 100);
  EXPECT_THROW(f.wrapper.read(100), std::runtime_error);
  f.wrapper.clear_queue();
  EXPECT_TRUE(f.log.texts(Level::Info).empty());
  EXPECT_EQ(f.log.texts(Level::Error).size(), 1u);
  EXPECT_EQ(f.log.texts(Level::Warning), std::vector<std::string>{"clearing queue"});
  // The clearing is not only logged but also reaches the wrapped link.
  EXPECT_EQ(f.link->clears, 1);
}

TEST(LoggingConnection, WrappersWithoutASwitchShareOne) {
  CaptureLog log;
  auto link = std::make_shared<ScriptLink>();
  LoggingConnection a(link, "1", "410", nullptr, 500, &log);
  LoggingConnection b(link, "2", "410", nullptr, 500, &log);
  EXPECT_EQ(a.condition(), b.condition());
  a.condition()->disable();
  b.write("#1;", 100, true);
  EXPECT_TRUE(log.texts(Level::Info).empty());
  // Turned on again because other wrappers made without a switch may use the same one. The check
  // above is an EXPECT, so this line runs even when it fails.
  a.condition()->enable();
}

TEST(LoggingConnection, WrapperAroundWrapperLogsTwice) {
  CaptureLog log;
  auto link = std::make_shared<ScriptLink>(connectionEnum::USB);
  auto inner = std::make_shared<LoggingConnection>(link, "1", "410", std::make_shared<LogEnabler>(), 500, &log);
  LoggingConnection outer(inner, "1", "Dock", std::make_shared<LogEnabler>(), 500, &log);
  link->script.push_back("#1;");
  outer.read_single("#1;", true, 100);
  outer.clear_queue();
  // The inner line comes first, as the inner wrapper logs before its result gets back to the outer
  // one. The clearing is logged by both but reaches the link once.
  EXPECT_EQ(log.texts(Level::Info), (std::vector<std::string>{"1 410 read_single: #1; -> b'#1;'",
                                                              "1 Dock read_single: #1; -> b'#1;'"}));
  EXPECT_EQ(log.texts(Level::Warning).size(), 2u);
  EXPECT_EQ(link->clears, 1);
}

TEST(LoggingConnection, RefusedTextExchangeLogsTheExchangeThenEachClearing) {
  CaptureLog log;
  auto fake = std::make_shared<FakeConnection>(std::vector<std::string>{"#2,?;"});
  LoggingConnection wrapper(fake, "1", "410", std::make_shared<LogEnabler>(), 500, &log);
  EXPECT_THROW(wrapper.read_singleStr("#1,N?;"), std::runtime_error);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Undefined 1 410 read_single: #1,N?; -> b'#2,?;'");
  int clearings = 0;
  // Other lines may stand between the clearings, and how many clearings there are is left open; at
  // least one must follow the exchange.
  for (std::size_t i = 1; i < lines.size(); ++i) clearings += lines[i].text == "clearing queue" ? 1 : 0;
  EXPECT_GE(clearings, 1);
  // The refused command went out once and was not sent again.
  EXPECT_EQ(fake->written_commands, std::vector<std::string>{"#1,N?;"});
}

TEST(LoggingConnection, UpdatedLabelsChangeThePrefix) {
  Fixture f;
  f.wrapper.update_logging_info("999", "Dock");
  EXPECT_EQ(f.wrapper.logPrefix(), "TCP 999 Dock");
  EXPECT_TRUE(f.log.has(Level::Info, "Updated logging info - Serial: 999, Type: Dock"));
}

// A relabel while the link logs: every traffic line carries one whole
// prefix, the old or the new, and the lines after it the new one.
TEST(LoggingConnection, RelabelledWhileLoggingEachLineCarriesOneWholePrefix) {
  Fixture f;
  constexpr int kWrites = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) f.wrapper.write("#1;", 100);
  });
  // Even rounds set "999 Dock" and odd ones "12345 410". The last round is 49, so the prefix ends
  // as it began, which the final check relies on.
  for (int i = 0; i < 50; ++i) f.wrapper.update_logging_info(i % 2 ? "12345" : "999", i % 2 ? "410" : "Dock");
  // Joined before the last write, so that no line of the other thread can come after it.
  writer.join();
  f.wrapper.write("#1;", 100);
  int lines = 0;
  for (const auto& text : f.log.texts(Level::Info)) {
    // Relabelling logs lines of its own at the same level; they are skipped so that the count is
    // 2000 writes plus the last one.
    if (text.find(" write: ") == std::string::npos) continue;
    ++lines;
    EXPECT_TRUE(text == "TCP 12345 410 write: '#1;'" || text == "TCP 999 Dock write: '#1;'") << text;
  }
  EXPECT_EQ(lines, kWrites + 1);
  EXPECT_EQ(f.log.texts(Level::Info).back(), "TCP 12345 410 write: '#1;'");
}

}  // namespace
}  // namespace quillon
