// Reply reading and acceptance over scripted links.
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "Device/exceptions.h"
#include "Device/links/ConnectionInterface.h"
#include "Device/links/FakeConnection.h"
#include "Device/links/TransactionLock.h"

using namespace quillon;
using namespace std::chrono;

namespace {

// A link whose reads hand out scripted chunks; "<timeout>" fails the read,
// and reads past the script give empty chunks. It uses the base reply reading.
class ChunkLink : public ConnectionInterface {
 public:
  explicit ChunkLink(std::vector<std::string> chunks, int unit = 64) : ConnectionInterface(1000, unit), chunks_(std::move(chunks)) {}
  void write(std::string_view c, int, bool) override {
    if (!lock.held_by_this_thread()) throw std::runtime_error("write without begin_transaction");
    writes.emplace_back(c);
    write_times.push_back(steady_clock::now());
  }
  std::string read(int timeout) override {
    if (!lock.held_by_this_thread()) throw std::runtime_error("read without begin_transaction");
    read_timeouts.push_back(timeout);
    if (next_ >= chunks_.size()) return {};
    std::string c = chunks_[next_++];
    if (c == "<timeout>") throw TimeoutError("read timeout");
    return c;
  }
  void begin_transaction() override { lock.begin(); }
  void end_transaction() override {
    lock.end();
    end_times.push_back(steady_clock::now());
  }
  void clear_queue() override { ++clears; }
  void add(std::vector<std::string> more) { chunks_.insert(chunks_.end(), more.begin(), more.end()); }

  TransactionLock lock;
  std::vector<std::string> writes;
  std::vector<int> read_timeouts;
  std::vector<steady_clock::time_point> write_times, end_times;
  int clears = 0;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

std::string full(char fill, bool semicolon) {
  std::string s(64, fill);
  if (semicolon) s.back() = ';';
  return s;
}

struct ChunkCase {
  const char* name;
  std::vector<std::string> chunks;
  std::optional<std::size_t> reply_size;  // no value: the exchange fails
  std::size_t reads;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class ReplyReading : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ReplyReading, EndsWhereTheChunksSay) {
  const auto& c = GetParam();
  ChunkLink link(c.chunks);
  if (c.reply_size) {
    std::string reply = link.read_single("#1,N?;");
    EXPECT_EQ(reply.size(), *c.reply_size);
  } else {
    EXPECT_THROW(link.read_single("#1,N?;"), std::exception);
  }
  EXPECT_EQ(link.read_timeouts.size(), c.reads);
  EXPECT_FALSE(link.lock.held());
  ASSERT_EQ(link.writes.size(), 1u);
  EXPECT_EQ(link.writes[0], "#1,N?;");
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ReplyReading,
    ::testing::Values(
        ChunkCase{"short_reply", {"#1,N12345;"}, 10, 1},
        ChunkCase{"full_with_semicolon_then_empty", {full('a', true), ""}, 64, 2},
        ChunkCase{"full_semicolon_then_more_then_empty", {full('a', true), "0123456789", ""}, 74, 3},
        ChunkCase{"full_no_semicolon_then_short", {full('a', false), "abcde"}, 69, 2},
        ChunkCase{"empty_then_short", {"", "#1,N12345;"}, 10, 2},
        ChunkCase{"two_empty_fail", {"", ""}, std::nullopt, 2},
        ChunkCase{"empty_then_full_then_short", {"", full('b', false), "xy"}, 66, 3},
        ChunkCase{"full_then_empty", {full('a', false), ""}, 64, 2},
        ChunkCase{"bytes_after_semicolon_in_short_chunk", {"#1,N1;xx"}, 8, 1},
        ChunkCase{"timeout_first", {"<timeout>"}, std::nullopt, 1},
        ChunkCase{"timeout_mid_reply", {full('a', false), "<timeout>"}, std::nullopt, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyReading, ProbeUsesOneMillisecondAndLaterReadsTheFullTimeout) {
  ChunkLink link({full('a', true), "0123456789", ""});
  link.read_single("#3;", true, 5000);
  EXPECT_EQ(link.read_timeouts, (std::vector<int>{5000, 1, 5000}));
}

TEST(ReplyReading, ZeroBufferSizeRefused) {
  try {
    ChunkLink link({}, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bufferSize must be positive");
  }
  EXPECT_THROW(ChunkLink({}, -3), std::invalid_argument);
}

TEST(ReplyReading, TwoEmptyChunksFailWithText) {
  ChunkLink link({"", ""});
  try {
    link.read_single("#1,N?;");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no readsingle data");
  }
}

TEST(ReplyReading, DisconnectedPassesUnchanged) {
  class Lost : public ChunkLink {
   public:
    Lost() : ChunkLink({}) {}
    std::string read(int) override { throw Disconnected(); }
  } link;
  EXPECT_THROW(link.read_single("#1,N?;"), Disconnected);
  EXPECT_FALSE(link.lock.held());
  // read_singleStr lets the exchange's own failure through unchanged, no clearing.
  EXPECT_THROW(link.read_singleStr("#1,N?;"), Disconnected);
  EXPECT_EQ(link.clears, 0);
}

struct StrCase {
  const char* name;
  std::string reply;
  bool accepted;
  int clears;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const StrCase& c, std::ostream* os) { *os << c.name; }

class TextReply : public ::testing::TestWithParam<StrCase> {};

TEST_P(TextReply, AcceptsOnFirstTwoCharacters) {
  const auto& c = GetParam();
  ChunkLink link({c.reply});
  if (c.accepted) {
    EXPECT_EQ(link.read_singleStr("#1,N?;"), c.reply);
  } else {
    try {
      link.read_singleStr("#1,N?;");
      FAIL();
    } catch (const ChainedError& e) {
      EXPECT_EQ(e.message(), "reading single");
      EXPECT_NE(std::string(e.what()).find("reading single"), std::string::npos);
    }
  }
  EXPECT_EQ(link.clears, c.clears);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TextReply,
    ::testing::Values(StrCase{"serial", "#1,N12345;", true, 0}, StrCase{"group_10_passes", "#10,X;", true, 0},
                      StrCase{"other_group", "#2,M?,1;", false, 2}, StrCase{"invalid_utf8", "#1,N\xff\xfe;", false, 1},
                      StrCase{"overlong_utf8", "#1,N\xc0\xaf;", false, 1}, StrCase{"utf8_name", "#1,N\xc3\xa9;", true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextReply, CheckResponseCauseNamed) {
  ChunkLink link({"#2,x;"});
  try {
    link.read_singleStr("#1,N?;");
    FAIL();
  } catch (const ChainedError& e) {
    EXPECT_EQ(e.cause_text(), "checkResponse failed");
  }
}

TEST(TextReply, FailingClearStillReportsReadingSingle) {
  class BadClear : public ChunkLink {
   public:
    BadClear() : ChunkLink({"#2,x;"}) {}
    void clear_queue() override { throw std::runtime_error("port gone"); }
  } link;
  try {
    link.read_singleStr("#1,N?;");
    FAIL();
  } catch (const ChainedError& e) {
    EXPECT_EQ(e.message(), "reading single");
    EXPECT_EQ(e.cause_text(), "port gone");
  }
}

TEST(TextReply, BinaryReplyStillReadAsBytes) {
  ChunkLink link({"#1,N\xff;"});
  EXPECT_EQ(link.read_single("#1,N?;"), "#1,N\xff;");
}

TEST(Transactions, FailedReadReleasesTheLock) {
  ChunkLink link({"<timeout>"});
  EXPECT_THROW(link.read_single("#1;"), TimeoutError);
  // The next transaction begins at once on the same thread: the lock is free.
  link.add({"#1,ok;"});
  EXPECT_EQ(link.read_single("#1;"), "#1,ok;");
}

TEST(Transactions, TakingTheLockTwiceOnOneThreadIsRefused) {
  TransactionLock lock;
  lock.begin();
  EXPECT_THROW(lock.begin(), std::logic_error);
  lock.end();
  EXPECT_FALSE(lock.held());
}

TEST(Transactions, TwoThreadsTakeTurnsWithTheGap) {
  // Each thread's exchange is atomic; the second write leaves at least 4 ms
  // after the first exchange's last read.
  class SlowLink : public ChunkLink {
   public:
    SlowLink() : ChunkLink({}) {}
    std::string read(int) override {
      if (!lock.held_by_this_thread()) throw std::runtime_error("read without begin_transaction");
      last_read = steady_clock::now();
      reads_by_thread.push_back(std::this_thread::get_id());
      return "#1,N" + std::to_string(n++) + ";";
    }
    std::vector<steady_clock::time_point> read_ends;
    steady_clock::time_point last_read;
    std::vector<std::thread::id> reads_by_thread;
    int n = 0;
    void end_transaction() override {
      read_ends.push_back(last_read);
      ChunkLink::end_transaction();
    }
  } link;
  std::atomic<int> go{0};
  auto worker = [&] {
    go.fetch_add(1);
    while (go.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) link.read_single("#1,N?;");
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  ASSERT_EQ(link.writes.size(), 10u);
  ASSERT_EQ(link.read_ends.size(), 10u);
  for (std::size_t i = 1; i < link.write_times.size(); ++i) {
    EXPECT_GE(link.write_times[i] - link.read_ends[i - 1], milliseconds(4)) << "transaction " << i;
  }
}

TEST(ScriptedLink, ReadsHandOutPiecesOfSixtyFour) {
  FakeConnection link(std::vector<std::string>{std::string(130, 'a'), "next"});
  EXPECT_EQ(link.read().size(), 64u);
  EXPECT_EQ(link.read().size(), 64u);
  EXPECT_EQ(link.read().size(), 2u);
  EXPECT_EQ(link.read(), "next");
  EXPECT_EQ(link.read(), "");
  EXPECT_THROW(link.read_single("#1;"), std::out_of_range);
  EXPECT_EQ(link.written_commands, (std::vector<std::string>{"#1;"}));
}

TEST(ScriptedLink, ReadSingleTakesWhatReadsLeft) {
  FakeConnection link(std::vector<std::string>{std::string(90, 'b'), "#1,N7;"});
  EXPECT_EQ(link.read().size(), 64u);
  EXPECT_EQ(link.read_single("#1;").size(), 26u);
  EXPECT_EQ(link.read_singleStr("#1,N?;"), "#1,N7;");
  link.write("#9,raw");
  EXPECT_EQ(link.written_commands, (std::vector<std::string>{"#1;", "#1,N?;", "#9,raw"}));
}

TEST(ScriptedLink, SingleReplyAndEmptyReply) {
  FakeConnection one(std::string("#1,N1;"));
  EXPECT_EQ(one.read_single("#1,N?;"), "#1,N1;");
  FakeConnection empty(std::vector<std::string>{"", "x"});
  EXPECT_EQ(empty.read(), "");
  EXPECT_EQ(empty.read(), "x");
  EXPECT_EQ(one.defaultTimeout, 1000);
  EXPECT_EQ(one.bufferSize, 64);
  EXPECT_EQ(one.con_type, connectionEnum::UNDEFINED);
  EXPECT_EQ(connection_enum_value(connectionEnum::TCP).dump(), "[\"TCP\"]");
}

}  // namespace
