// The protocol object over the scripted link: wrapper counting, status
// queries, spectrum decoding, setup transfer, folders, files and deletion.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Device/links/FakeConnection.h"
#include "Device/protocol/connectionHelper.h"
#include "Measurement/SpectrumBands.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"

using namespace quillon;

namespace {

// The levels of a spectrum read's band bytes.
std::vector<double> levels_of(const SpectrumResult& s) {
  // The result carries raw band bytes and the levels are decoded on request. The decoder appends,
  // so it is given an empty vector.
  std::vector<double> levels;
  append_spectrum_levels(s.bandBytes, levels);
  return levels;
}

using L = LoggerClass::Level;

// Holds one helper on a scripted link together with the log, clock and log switch it works with.
// The helper is declared last, so it is destroyed first, while the log it points to still exists.
struct Rig {
  explicit Rig(std::vector<std::string> script, bool with_serial = true) {
    // The helper asks for the serial number in its constructor, so that reply must be the first in
    // the script. With with_serial set to false, a test scripts this exchange itself.
    if (with_serial) script.insert(script.begin(), "#1,N12345;");
    link = std::make_shared<FakeConnection>(script);
    ProtocolOptions o;
    o.log = &log;
    o.clock = clock;
    helper = std::make_unique<connectionHelper>(link, switch_, o);
    // Removes the serial query from the list, so index 0 is the first command of the test itself.
    // The reply position is not reset and stands at 1.
    if (with_serial) link->written_commands.clear();
  }
  std::shared_ptr<FakeConnection> link;
  std::shared_ptr<LogEnabler> switch_ = std::make_shared<LogEnabler>();
  test::CaptureLog log;
  // Its pauses in milliseconds.
  std::vector<long long> sleeps() const {
    std::vector<long long> out;
    for (auto d : clock->pauses()) out.push_back(d.count());
    return out;
  }
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(100.0);
  std::unique_ptr<connectionHelper> helper;
};

// Drives one failing method through the wrapper that catches its errors, returns no value and
// keeps a count of failures in a row under the method's name.
TEST(Wrapper, CountsFailuresAndRecovers) {
  // Three failures (wrong group), then success: error, debug, debug, recovery warning.
  Rig r({"#2,x;", "#2,x;", "#2,x;", "#1,W1.0;"});
  EXPECT_FALSE(r.helper->getFirmware());
  EXPECT_FALSE(r.helper->getFirmware());
  EXPECT_EQ(r.helper->error_count("getFirmware"), 2);
  EXPECT_FALSE(r.helper->getFirmware());
  EXPECT_EQ(r.helper->getFirmware(), "1.0");
  EXPECT_EQ(r.helper->error_count("getFirmware"), 0);
  auto errors = r.log.texts(L::Error);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 compares the start of the text only, so this checks a prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(errors[0].rfind("Exception in method 'getFirmware': reading single", 0), 0u);
  auto debugs = r.log.texts(L::Debug);
  ASSERT_EQ(debugs.size(), 2u);
  EXPECT_NE(debugs[1].find("(repeated 3x)"), std::string::npos);
  EXPECT_EQ(r.log.texts(L::Warning), (std::vector<std::string>{"Method 'getFirmware' recovered after 3 consecutive failures"}));
}

TEST(Wrapper, SevenFailuresWarnOnceAtFive) {
  Rig r(std::vector<std::string>(7, "#9;"));
  // Appended after construction: replies are taken by position, so the link reaches this one once
  // the seven bad ones are used up.
  r.link->returnValues.push_back("#1,W2;");
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(r.helper->getFirmware());
  EXPECT_EQ(r.log.texts(L::Error).size(), 1u);
  // Seven failures split up as one error for the first, debug lines for the second to fourth, the
  // warning for the fifth, and debug lines for the sixth and seventh, which makes five debug
  // lines.
  EXPECT_EQ(r.log.texts(L::Debug).size(), 5u);
  EXPECT_EQ(r.log.texts(L::Warning),
            (std::vector<std::string>{"Method 'getFirmware' failed 5 times, suppressing further errors to DEBUG"}));
  EXPECT_TRUE(r.helper->getFirmware());
  EXPECT_TRUE(r.log.contains("recovered after 7 consecutive failures"));
}

// The two methods fail in turn, yet each has a count of 1 and not 2, and the success of one leaves
// the other's count alone. A single failure is too few for a recovery warning.
TEST(Wrapper, OneFailureThenSuccessHasNoRecoveryLineAndCountsAreApart) {
  Rig r({"#9;", "#9;", "#1,W2;", "#1,D1s;"});
  EXPECT_FALSE(r.helper->getFirmware());
  EXPECT_FALSE(r.helper->getIntegrationPeriod());
  EXPECT_TRUE(r.helper->getFirmware());
  EXPECT_EQ(r.helper->error_count("getIntegrationPeriod"), 1);
  EXPECT_EQ(r.helper->getIntegrationPeriod(), "1s");
  EXPECT_EQ(r.helper->error_count("getIntegrationPeriod"), 0);
  EXPECT_TRUE(r.log.texts(L::Warning).empty());
}

// A link that can be lost in mid-use. Both reading paths are overridden because the helper uses
// either, depending on the command, and the counters show whether transactions are opened and
// ended in pairs.
class LostLink : public FakeConnection {
 public:
  LostLink() : FakeConnection(std::vector<std::string>{"#1,N1;"}) {}
  bool lost = false;
  std::string read(int t) override {
    if (lost) throw Disconnected();
    return FakeConnection::read(t);
  }
  std::string read_single(const std::string& c, bool a, int t) override {
    if (lost) throw Disconnected();
    return FakeConnection::read_single(c, a, t);
  }
  int begun = 0, ended = 0;
  void begin_transaction() override { ++begun; }
  void end_transaction() override { ++ended; }
};

// A lost link is not an ordinary failure. The wrapper lets the exception through without counting
// or logging it, so the caller learns of the loss instead of getting an empty result.
TEST(Wrapper, DisconnectedPassesAndLeavesCountsAlone) {
  auto link = std::make_shared<LostLink>();
  test::CaptureLog log;
  ProtocolOptions o;
  o.log = &log;
  connectionHelper h(link, nullptr, o);
  EXPECT_EQ(h.serial, "1");
  link->lost = true;
  EXPECT_THROW(h.read_spectrum(), Disconnected);
  EXPECT_THROW(h.getFirmware(), Disconnected);
  EXPECT_THROW(h._download_part("#D,r,0,5,0,10;"), Disconnected);
  // Holds although all three calls ended in an exception, so a transaction has to be ended on that
  // way out too.
  EXPECT_EQ(link->begun, link->ended);
  EXPECT_EQ(h.error_count("read_spectrum"), 0);
  EXPECT_TRUE(log.lines().empty());
  link->lost = false;
  link->returnValues = {};
  link->current_response_index = 0;
  // A silent instrument at construction: serial empty, one error line.
  auto silent = std::make_shared<FakeConnection>(std::vector<std::string>{});
  // Silence is an ordinary failure: the constructor succeeds, and the missing serial number is
  // shown by an empty optional. A lost link, tried further down, makes the constructor throw.
  test::CaptureLog log2;
  o.log = &log2;
  connectionHelper h2(silent, nullptr, o);
  EXPECT_FALSE(h2.serial);
  EXPECT_EQ(log2.texts(L::Error).size(), 1u);
  EXPECT_TRUE(log2.contains("get_serial"));
  auto gone = std::make_shared<LostLink>();
  gone->lost = true;
  EXPECT_THROW(connectionHelper(gone, nullptr, o), Disconnected);
}

TEST(Identification, SerialRetriesUntilValid) {
  Rig r({"#1,N?;", "#1,X0;", "#1,N12345;"}, false);
  EXPECT_EQ(r.helper->serial, "12345");
  // A query echo and a reply of the wrong kind are both refused, with a pause of 1000 ms after
  // each. Nothing is waited for after the third reply, which is valid.
  EXPECT_EQ(r.sleeps(), (std::vector<long long>{1000, 1000}));
}

// One status query: the scripted reply, the call to make and the command that must go out. The
// calls return different types, so each is turned into text and a single test body serves them
// all.
struct QueryCase {
  const char* name;
  std::string reply;
  std::function<std::string(connectionHelper&)> ask;
  std::string expected;  // "<null>" for no value
  std::string sent;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

// Writes "<null>" for no value, which keeps it apart from an empty string: the instrument name may
// be empty and still be a valid answer.
std::string opt(const std::optional<std::string>& v) { return v ? *v : "<null>"; }
std::string opt(const std::optional<long long>& v) { return v ? std::to_string(*v) : "<null>"; }

class Queries : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Queries, CutTheValue) {
  const auto& c = GetParam();
  Rig r({c.reply});
  EXPECT_EQ(c.ask(*r.helper), c.expected);
  // Stops here if nothing was sent, since the next line indexes the first command.
  ASSERT_FALSE(r.link->written_commands.empty());
  EXPECT_EQ(r.link->written_commands[0], c.sent);
}

auto firmware = [](connectionHelper& h) { return opt(h.getFirmware()); };
auto name = [](connectionHelper& h) { return opt(h.getDeviceName()); };
auto battery = [](connectionHelper& h) { return opt(h.getBattery()); };
auto memory = [](connectionHelper& h) { return opt(h.getMemorySize()); };
auto status = [](connectionHelper& h) { return opt(h.get_status()); };
// Joins the two parts of the working disk with a bar, so the expected text shows where the reply
// was cut.
auto working = [](connectionHelper& h) {
  auto d = h.getWorkingDisk();
  return d ? d->first + "|" + d->second : "<null>";
};
// Numbers are not padded, so five minutes past reads "13:5".
auto clock_ = [](connectionHelper& h) {
  auto t = h.getDeviceTime();
  return t ? std::to_string(t->year) + "-" + std::to_string(t->month) + "-" + std::to_string(t->day) + " " +
                 std::to_string(t->hour) + ":" + std::to_string(t->minute) + ":" + std::to_string(t->second)
           : "<null>";
};

// The clock reply gives hour, minute, second, day, month, year, so "13,5,9,24,12,2023" is 24
// December 2023. Month 13 and 30 February are refused. The disk address is cut at the next comma,
// so in the short reply, which has none, the semicolon stays in the value.
INSTANTIATE_TEST_SUITE_P(
    Status, Queries,
    ::testing::Values(QueryCase{"firmware", "#1,W1.23;", firmware, "1.23", "#1,W?;"},
                      QueryCase{"name", "#7,UN,Hall A;", name, "Hall A", "#7,UN;"},
                      QueryCase{"empty_name", "#7,UN,;", name, "", "#7,UN;"},
                      QueryCase{"name_with_tab", "#7,UN,a\tb;", name, "<null>", "#7,UN;"},
                      QueryCase{"name_with_hash", "#7,UN,a#b;", name, "<null>", "#7,UN;"},
                      QueryCase{"battery", "#7,BS,85,1;", battery, "85", "#7,BS;"},
                      QueryCase{"memory", "#7,NS,4096;", memory, "4096", "#7,NS;"},
                      QueryCase{"memory_unknown", "#7,NS,?;", memory, "<null>", "#7,NS;"},
                      QueryCase{"memory_junk", "#7,NS,12x;", memory, "<null>", "#7,NS;"},
                      QueryCase{"status_unknown", "#1,S?;", status, "0", "#1,S?;"},
                      QueryCase{"status_running", "#1,S1;", status, "1", "#1,S?;"},
                      QueryCase{"working_disk", "#D,d,0,1234,5;", working, "0|1234", "#D,d,?;"},
                      QueryCase{"working_disk_short", "#D,d,0,1234;", working, "0|1234;", "#D,d,?;"},
                      QueryCase{"clock", "#7,RT,13,5,9,24,12,2023;", clock_, "2023-12-24 13:5:9", "#7,RT;"},
                      QueryCase{"clock_bad_month", "#7,RT,13,5,9,24,13,2023;", clock_, "<null>", "#7,RT;"},
                      QueryCase{"clock_feb_30", "#7,RT,1,1,1,30,2,2024;", clock_, "<null>", "#7,RT;"},
                      QueryCase{"clock_short", "#7,RT,13,5;", clock_, "<null>", "#7,RT;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Identification, GarbledNameWarnsWithEscapes) {
  Rig r({"#7,UN,a\x01;"});
  EXPECT_FALSE(r.helper->getDeviceName());
  // The control character appears as an escape, which keeps the log line printable.
  EXPECT_EQ(r.log.texts(L::Warning), (std::vector<std::string>{"getDeviceName: garbled response detected: '#7,UN,a\\x01;'"}));
}

TEST(Identification, MeasurementSwitchWritesTwiceReadsNothing) {
  Rig r({});
  EXPECT_TRUE(r.helper->set_measurement_active(false));
  EXPECT_TRUE(r.helper->set_measurement_active());
  // Both commands go out twice and no reply is awaited. The reply position is still 1, right after
  // the serial number read by the constructor.
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#1,S0;", "#1,S0;", "#1,S1;", "#1,S1;"}));
  EXPECT_EQ(r.link->current_response_index, 1u);
}

// Builds a spectrum reply: "#3;", a marker byte, the number of data bytes as 16 bits low byte
// first, then the values in the same byte order. The extra argument raises the announced number
// without adding bytes, for replies whose count is odd.
std::string spectrum(unsigned char marker, std::vector<std::int16_t> values, int extra = 0) {
  std::string s = "#3;";
  s += static_cast<char>(marker);
  const std::size_t n = values.size() * 2 + extra;
  s += static_cast<char>(n & 0xFF);
  s += static_cast<char>(n >> 8);
  for (auto v : values) {
    // The cast to unsigned comes before the split, so negative values keep their bit pattern:
    // -1234 becomes 0xFB2E and is stored as 2E FB.
    s += static_cast<char>(static_cast<std::uint16_t>(v) & 0xFF);
    s += static_cast<char>(static_cast<std::uint16_t>(v) >> 8);
  }
  return s;
}

TEST(Spectrum, DecodesSignedHundredths) {
  Rig r({spectrum(32, {-1234, 10000, 0})});
  auto s = r.helper->read_spectrum();
  ASSERT_TRUE(s);
  EXPECT_EQ(levels_of(*s), (std::vector<double>{-12.34, 100.0, 0.0}));
  EXPECT_EQ(s->fftSeparation, 0.0);
  EXPECT_EQ(s->fft, false);
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#3,A?;"}));
  // Indexes 4 and 5 are the length bytes, after "#3;" and the marker. Three values of two bytes
  // make 6.
  EXPECT_TRUE(r.log.contains("data[4]: 6, data[5]: 0"));
  EXPECT_TRUE(r.log.contains("spectrum: [-12.34, 100.0, 0.0]"));
}

TEST(Spectrum, LoggedBandsTakeTheShortestFormWithAPoint) {
  // Takes both ends of the 16-bit range: -32768 hundredths are -327.68 and 32767 are 327.67. Whole
  // values keep one decimal, so 300 is logged as 3.0.
  Rig r({spectrum(32, {-32768, 32767, 1, 50, 300, -5})});
  ASSERT_TRUE(r.helper->read_spectrum());
  EXPECT_TRUE(r.log.contains("spectrum: [-327.68, 327.67, 0.01, 0.5, 3.0, -0.05]"));
}

TEST(Spectrum, SplitHeaderAndLongReply) {
  std::vector<std::int16_t> many(100, 250);  // 206 bytes: several 64-byte pieces
  std::string whole = spectrum(0, many);
  // The 6-byte header is complete only with the third piece, so the length cannot be read from the
  // first chunk. 100 values make 200 data bytes.
  Rig r({whole.substr(0, 2), whole.substr(2, 3), whole.substr(5)});
  auto s = r.helper->read_spectrum(false);
  ASSERT_TRUE(s);
  EXPECT_EQ(levels_of(*s).size(), 100u);
  EXPECT_EQ(levels_of(*s)[99], 2.5);
  EXPECT_FALSE(r.log.contains("spectrum: "));
  EXPECT_TRUE(r.log.contains("data[4]: 200, data[5]: 0"));
}

TEST(Spectrum, NoSpectrumMarkerAndForeignReply) {
  // The explicit length is needed because the text contains zero bytes, at which a plain C string
  // would end.
  Rig r({std::string("#3;\x07\x00\x00", 6), "#1,other;", spectrum(32, {})});
  auto a = r.helper->read_spectrum();
  ASSERT_TRUE(a);
  EXPECT_TRUE(levels_of(*a).empty());
  // One reply with this marker writes two such lines. The foreign reply that follows also gives an
  // empty spectrum but adds no line, so the number stays at 2.
  EXPECT_EQ(r.log.count_containing("(no spectrum)"), 2);
  auto b = r.helper->read_spectrum();
  ASSERT_TRUE(b);
  EXPECT_TRUE(levels_of(*b).empty());
  EXPECT_EQ(r.log.count_containing("(no spectrum)"), 2);
  auto c = r.helper->read_spectrum();  // N = 0
  ASSERT_TRUE(c);
  EXPECT_TRUE(levels_of(*c).empty());
}

TEST(Spectrum, OverlongOrOddRepliesYieldNothing) {
  // The first reply announces 4 data bytes and brings 6. The second announces 3 and brings 3,
  // which is not a whole number of 16-bit values. Both give no result at all, which differs from
  // an empty spectrum.
  Rig r({spectrum(32, {1, 2}) + "xx", spectrum(32, {1}, 1) + "z"});
  EXPECT_FALSE(r.helper->read_spectrum());
  EXPECT_FALSE(r.helper->read_spectrum());
}

TEST(Spectrum, RelayedCommandMustBeASpectrumRequest) {
  Rig r({spectrum(32, {5})});
  // Each of these is refused before anything is written: another command, two commands in one, a
  // missing end or start, and a line break inside. The check matters because the text goes to the
  // instrument as it stands.
  for (std::string bad : {"#D,e;", "#3,A?;#D,e;", "#3,A?", "3,A?;", "#3,A\n?;"}) {
    EXPECT_FALSE(r.helper->_read_spectrumBytes(true, 5000, bad)) << bad;
  }
  EXPECT_TRUE(r.link->written_commands.empty());
  EXPECT_TRUE(r.helper->_read_spectrumBytes(true, 5000, "#3;"));
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#3;"}));
}

TEST(Spectrum, EndlessEmptyChunksEndTheExchange) {
  // The scripted link hands out empty chunks once used up: the exchange
  // gives up instead of reading forever.
  Rig r({"#3"});
  EXPECT_FALSE(r.helper->read_spectrum());
  EXPECT_TRUE(r.log.contains("spectrum read: no data"));
}

// A transfer waits until the link has been quiet for its time after the
// last use: the end of a round, or of a command made of commands, not the
// end of the first command within it.
TEST(TransferTurn, WaitsTheQuietTimeAfterTheLinksLastUse) {
  struct Case {
    const char* name;
    bool inRound;
  };
  for (const Case c : {Case{"a round", true}, Case{"commands alone", false}}) {
    SCOPED_TRACE(c.name);
    Rig r({spectrum(32, {100}), "#1,M3,S1;"});
    {
      std::optional<connectionHelper::RoundUnderWay> round;
      // The optional lets one block serve both cases. When filled, the round lasts until the
      // closing brace, so its end is the last use of the link.
      if (c.inRound) round.emplace(*r.helper);
      ASSERT_TRUE(r.helper->read_spectrum());  // commands within a command
      // One second is far more than the quiet time. If the wait were counted from the spectrum
      // read, it would be over by now and no pause would be seen.
      r.clock->advance(1.0);
      ASSERT_TRUE(r.helper->getGeneralValues());
    }
    r.helper->expect_round_in(10.0);
    // Drops pauses from the earlier reads, so the list below holds just the wait for the turn.
    r.clock->clear_sleeps();
    const auto turn = r.helper->wait_for_transfer_turn();
    // No time passes on the fake clock after the last use, so the full 30 ms are waited. With the
    // next round due in 10 s, more than 9 s are then left for the transfer.
    EXPECT_EQ(r.sleeps(), std::vector<long long>{30});
    EXPECT_GT(turn.seconds, 9.0);
  }
}

TEST(Measurement, VibrationQueryOnlyInVibrationMode) {
  Rig r({"#2,M?,1;", "#2,a,1;", "#1,general;"});
  // Outside vibration mode the call returns no value and writes nothing, so the first scripted
  // reply is still there for getValues().
  EXPECT_FALSE(r.helper->readVibrations());
  EXPECT_TRUE(r.link->written_commands.empty());
  EXPECT_EQ(r.helper->getValues(), "#2,M?,1;");
  EXPECT_EQ(r.helper->getAveragedValues(), "#2,a,1;");
  EXPECT_EQ(r.helper->getGeneralValues(), "#1,general;");
  EXPECT_EQ(r.link->written_commands,
            (std::vector<std::string>{"#2,M?,R?,P?,N,S?,U?,Y?,Z?,g?,G?;", "#2,a,M?,R?,P?,N,S?,U?,Y?,Z?;", "#1;"}));
  EXPECT_EQ(r.helper->get_rolling_times(), std::vector<long long>{});
}

// Forces vibration mode by overriding the question itself, so no reply for it has to be scripted.
class VibrationHelper : public connectionHelper {
 public:
  using connectionHelper::connectionHelper;
  bool isInVibrationsMode_impl() override { return true; }
};

TEST(Measurement, VibrationQueryBuiltFromLetters) {
  auto link = std::make_shared<FakeConnection>(std::vector<std::string>{"#1,N1;", "#2,R,1;"});
  VibrationHelper h(link);
  EXPECT_EQ(h.readVibrations(), "#2,R,1;");
  // Looks at the last command because the serial query sent by the constructor comes first in this
  // list.
  EXPECT_EQ(link->written_commands.back(), "#2,R,P,M,Q,O,?;");
}

// The nine bytes that come before the setup data in a reply. The helper drops them, so they are
// part of what is read but not of the file.
std::string lead9() { return std::string("#4,4,0,1;", 9); }

TEST(Setup, LoadQueriesLengthAndReadsToTheEnd) {
  std::string body(1500, 'b');
  body.replace(2, 8, "SETTINGS");
  std::string reply = lead9() + body;
  // The last piece holds the 9 bytes still due and 11 more. The read goes on past the announced
  // length: 1500 + 11 = 1511 bytes of data end up behind the 32-byte file header.
  Rig r({"#4,4,1500;", reply.substr(0, 1000), reply.substr(1000, 500), reply.substr(1500) + "xxxxxxxxxxx"});
  auto file = r.helper->downloadSetup();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 32u + 1511u);
  EXPECT_EQ(file->substr(0, 32), connectionHelper::setup_file_header());
  EXPECT_EQ(file->substr(0, 6), "Ostrel");
  // The name was put at offset 2 of the body, and 32 + 2 = 34 proves that the nine leading bytes
  // were cut and the header was added.
  EXPECT_EQ(file->substr(34, 8), "SETTINGS");
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#4,4,?;", "#4,4,0,1500;"}));
  EXPECT_TRUE(r.log.contains("(chunk timeout=11000ms)"));
}

struct ChunkTimeoutCase { long long length; int timeout; };
// Names the case in test listings instead of a byte dump.
void PrintTo(const ChunkTimeoutCase& c, std::ostream* os) { *os << "length_" << c.length; }
class SetupChunkTimeout : public ::testing::TestWithParam<ChunkTimeoutCase> {};
// The time-out is 10000 ms plus 1000 ms for each full KiB asked for: 1023 bytes add nothing, 1024
// bytes add one step and 2048 add two.
TEST_P(SetupChunkTimeout, GrowsPerKiB) {
  auto c = GetParam();
  // The reply has to be nine bytes longer than the length asked for, or the transfer counts as cut
  // short.
  Rig r({std::string(static_cast<std::size_t>(c.length + 9), 'x')});
  EXPECT_TRUE(r.helper->loadSetup(512, c.length));
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#4,4,512," + std::to_string(c.length) + ";"}));
  EXPECT_TRUE(r.log.contains("(chunk timeout=" + std::to_string(c.timeout) + "ms)"));
}
INSTANTIATE_TEST_SUITE_P(Lengths, SetupChunkTimeout,
                         ::testing::Values(ChunkTimeoutCase{1023, 10000}, ChunkTimeoutCase{1024, 11000},
                                           ChunkTimeoutCase{2048, 12000}, ChunkTimeoutCase{256, 10000}),
                         [](const auto& info) { return "length_" + std::to_string(info.param.length); });

TEST(Setup, ShortTransferAndHugeLengthFail) {
  // The total expected is 1500 + 9 = 1509. The script ends after 600, and the partial setup is
  // thrown away instead of being returned.
  Rig r({"#4,4,1500;", std::string(600, 'a')});
  EXPECT_FALSE(r.helper->downloadSetup());
  EXPECT_TRUE(r.log.contains("loadSetup: read returned empty data at 600/1509 bytes"));
  EXPECT_TRUE(r.log.contains("Download setup fail at 600/1509 bytes"));
  EXPECT_TRUE(r.log.contains("downloadSetup: loadSetup returned None"));
  // An announced length beyond the cap is refused before any buffer is sized.
  r.link->returnValues.push_back("#4,4,999999999;");
  EXPECT_FALSE(r.helper->loadSetup());
  EXPECT_TRUE(r.log.contains("out of range"));
  // The last command is still the length query, so the transfer itself was not requested.
  EXPECT_EQ(r.link->written_commands.back(), "#4,4,?;");
}

struct TrailerCase { const char* name; std::string in, out; };
// Names the case in test listings instead of a byte dump.
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }
// Setup data must have an even length when it is sent. The rule works on the byte before the
// closing 00 FF FF.
class Trailer : public ::testing::TestWithParam<TrailerCase> {};
TEST_P(Trailer, EndsInZeroFFFF) {
  Rig r({});
  EXPECT_EQ(r.helper->prepareSetupBytes(GetParam().in), GetParam().out);
}
// Even input is passed on as it is. For odd input a blank before the closing bytes is removed, 7
// to 6, and if there is none a blank is inserted, 7 to 8. The lengths are given because the texts
// contain zero bytes.
INSTANTIATE_TEST_SUITE_P(Rule, Trailer,
                         ::testing::Values(TrailerCase{"even_length_unchanged", "abcd", "abcd"},
                                           TrailerCase{"odd_length_blank_dropped", std::string("abc\x20\x00\xFF\xFF", 7),
                                                       std::string("abc\x00\xFF\xFF", 6)},
                                           TrailerCase{"odd_length_blank_added",
                                                       std::string("abc\x41\x00\xFF\xFF", 7),
                                                       std::string("abc\x41\x20\x00\xFF\xFF", 8)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Setup, UploadDropsHeaderAndSendsOneWrite) {
  std::string file(32, 'H');
  // Of the 1533 bytes, 32 are the file header. The remaining 1501 are odd, so the blank goes and
  // 1500 are left. With the 10 characters of the command in front, one write of 1510 bytes goes
  // out.
  file += std::string(1497, 'b') + std::string("\x20\x00\xFF\xFF", 4);  // 1533 bytes
  Rig r({"#9,ok;", "#9,ok;"});
  r.helper->writeSetup(file);
  ASSERT_EQ(r.link->written_commands.size(), 1u);
  const std::string& sent = r.link->written_commands[0];
  EXPECT_EQ(sent.size(), 1510u);
  EXPECT_EQ(sent.substr(0, 10), "#9,2,1500,");
  EXPECT_EQ(sent.find('H'), std::string::npos);
  EXPECT_TRUE(r.log.contains("Uploaded 1510 bytes of setup"));
  r.helper->writeSetup(file, true);
  // The second argument changes the number after "#9," from 2 to 4; the data stays the same.
  EXPECT_EQ(r.link->written_commands[1].substr(0, 10), "#9,4,1500,");
}

TEST(Setup, ApplyRefusesNamesThatBreakTheCommand) {
  Rig r({"#7,LS;", "#7,LS;"});
  r.helper->applySetup();
  r.helper->applySetup("A;#D,e;");
  r.helper->applySetup("a,b");
  // Without a name SETTINGS is applied. A name holding a semicolon or a comma would end the
  // command or add a field, so nothing is sent for those two.
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#7,LS,SETTINGS;"}));
}

// The position is that of the semicolon, index 14 in the first header, and the payload begins
// after it. A count that is no number is left empty, with its text kept. The second argument picks
// the field from the end: -2 takes 96 out of "96,7".
TEST(Folders, ParseFirst) {
  Rig r({});
  auto h = r.helper->parse_first("#D,r,0,5,0,abc;");
  EXPECT_EQ(h.position, 14);
  EXPECT_FALSE(h.count);
  EXPECT_EQ(h.countText, "abc");
  EXPECT_TRUE(r.log.contains("Error parsing parse first"));
  auto g = r.helper->parse_first("#D,R,0,5,96,7;payload", -2);
  EXPECT_EQ(g.count, 96);
}

TEST(Folders, ReadFolderDataJoinsSplitHeaderAndPayload) {
  std::string payload(96, 'e');
  // The first piece ends before the count is known, and the second brings the rest of the header
  // together with the first 30 payload bytes, which must not be lost.
  Rig r({"#D,r,0,5,", "0,96;" + payload.substr(0, 30), payload.substr(30), "#D,r,0,5,0,0;"});
  auto data = r.helper->readFolderData(5, 0, 8192);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, payload);
  EXPECT_EQ(r.link->written_commands[0], "#D,r,0,5,0,8192;");
  EXPECT_TRUE(r.switch_->enabled());
  // An announced count of 0 is a valid answer and gives an empty string, not a missing value.
  // Callers can tell the end of the data from a failed read.
  EXPECT_EQ(r.helper->readFolderData(5, 96, 8192), "");
}

TEST(Folders, RelayedFolderCommandsChecked) {
  Rig r({"#D,R,0,5,1,9;x"});
  EXPECT_FALSE(r.helper->_readFolderData("#1,N?;"));
  // Only the first command in the text would pass the check, so a second one behind it has to be
  // looked for as well.
  EXPECT_FALSE(r.helper->_readFolderData("#D,r,0,5,0,1;#D,e;"));
  EXPECT_TRUE(r.link->written_commands.empty());
  EXPECT_TRUE(r.log.contains("unknown command for read folder data"));
  auto reply = r.helper->_readFolderData("#D,R,0,5,0,1;");
  // The relayed read returns the reply with its header, unlike readFolderData, which returns the
  // payload alone.
  EXPECT_EQ(reply, "#D,R,0,5,1,9;x");
}

TEST(Folders, FolderReadFailureTurnsLoggingBackOn) {
  // Announces 50 bytes and delivers 3. The inner and the outer read each count the failure under
  // their own name, and the traffic log must be on again despite the early exit.
  Rig r({"#D,r,0,5,0,50;abc"});
  EXPECT_FALSE(r.helper->readFolderData(5, 0, 8192));
  EXPECT_TRUE(r.switch_->enabled());
  EXPECT_GE(r.helper->error_count("_readFolderData"), 1);
  EXPECT_GE(r.helper->error_count("readFolderData"), 1);
}

TEST(Folders, ChangeWorkingFolderAndFatSize) {
  Rig r({"#D,d;", "#D,d,?;", "#D,d,1;", "#D,d,0,9,1;", std::string("#D,r,0,9,64,32;") + std::string(28, 'x') + std::string("\x10\x27\x00\x00", 4),
         "#D,d,0,9,1;", std::string("#D,r;") + std::string(28, 'x') + "\xff\xff\xff\xff"});
  // The three replies stand for done, refused and not understood, and they map to true, false and
  // no value.
  EXPECT_EQ(r.helper->changeWorkingFolder(7), true);
  EXPECT_EQ(r.helper->changeWorkingFolder(7), false);
  EXPECT_FALSE(r.helper->changeWorkingFolder(7));
  EXPECT_EQ(r.link->written_commands[0], "#D,d,0,7;");
  // The folder address 9 comes from the working disk query sent just before. The size is in the
  // last 4 of the 32 entry bytes, low byte first: 10 27 00 00 is 0x2710, or 10000.
  EXPECT_EQ(r.helper->read_fat_size("64"), 10000);
  EXPECT_EQ(r.link->written_commands[4], "#D,r,0,9,64,32;");
  // All bits set must come out as a large positive number, so the size is unsigned and held in a
  // wider type.
  EXPECT_EQ(r.helper->read_fat_size("64"), 4294967295LL);
  EXPECT_EQ(connectionHelper::fat_command("64"), "#D,r,0,5,64,32;");
}

TEST(Files, PartCommandAndPartReads) {
  // The arguments are cluster, size, offset, but the command carries the offset before the size.
  // Swapping them would still give a well-formed command, just for the wrong bytes.
  EXPECT_EQ(connectionHelper::construct_load_file_command("1234", 32768, 65536), "#D,r,0,1234,65536,32768;");
  EXPECT_EQ(connectionHelper::construct_load_file_command("1234", 32768), "#D,r,0,1234,0,32768;");
  std::string a(40, 'a'), b(90, 'b');
  Rig r({"#D,r,0,1,0,120;" + a, b, "#D,r,0,1,0,0;"});
  r.clock->set(10.0);
  auto part = r.helper->_download_part("#D,r,0,1,0,120;");
  ASSERT_TRUE(part);
  // The part is not trimmed to the announced 120: the last chunk brought 90 bytes where 80 were
  // due, and all 130 are returned.
  EXPECT_EQ(part->size(), 130u);
  EXPECT_TRUE(r.switch_->enabled());
  // For a file part a count of 0 is a failure, whereas a folder read takes it as an empty block.
  EXPECT_FALSE(r.helper->_download_part("#D,r,0,1,0,120;"));
  EXPECT_TRUE(r.log.contains("instrument answered 0 bytes for the part"));
}

// A disk read reply may not announce more than its command asked for (one
// byte more for a read at an odd offset), so no hostile count sizes a read.
TEST(Files, AnnouncedCountsAreBoundedByTheRequest) {
  struct Case {
    std::string label, command, header;
    bool accepted;
  };
  // The second case asks for 4 bytes from offset 1 and is answered with 5 from offset 0, which is
  // the one byte of slack allowed. A count beyond that is refused before any payload is read for
  // it.
  const std::vector<Case> cases = {
      {"part as asked", "#D,r,0,1,0,4;", "#D,r,0,1,0,4;", true},
      {"part one more", "#D,r,0,1,1,4;", "#D,r,0,1,0,5;", true},
      {"part far more", "#D,r,0,1,0,4;", "#D,r,0,1,0,999999999;", false},
  };
  for (const auto& c : cases) {
    Rig r({c.header + "abcde"});
    EXPECT_EQ(r.helper->_download_part(c.command).has_value(), c.accepted) << c.label;
    EXPECT_TRUE(r.switch_->enabled()) << c.label;
  }
  Rig folder({"#D,r,0,5,0,999999999;abc"});
  EXPECT_FALSE(folder.helper->readFolderData(5, 0, 8192));
  // The limit is the 8192 bytes asked for plus that one byte.
  EXPECT_TRUE(folder.log.contains("reply announces 999999999 bytes, more than the 8193 the command allows"));
  EXPECT_TRUE(folder.switch_->enabled());
}

// Records the log switch at every read.
class SwitchWatch : public FakeConnection {
 public:
  using FakeConnection::FakeConnection;
  // Empty until the helper has been built, so the serial number read in the constructor is not
  // recorded.
  std::shared_ptr<LogEnabler> watched;
  std::vector<bool> states;
  std::string read(int t) override {
    if (watched) states.push_back(watched->enabled());
    return FakeConnection::read(t);
  }
};

TEST(Files, BulkReadsSilenceTheTrafficLogAndTimeThePart) {
  auto link = std::make_shared<SwitchWatch>(std::vector<std::string>{
      "#1,N1;", "#D,r,0,1,0,100;" + std::string(10, 'a'), std::string(50, 'b'), std::string(40, 'c')});
  auto sw = std::make_shared<LogEnabler>();
  test::CaptureLog log;
  ProtocolOptions o;
  o.log = &log;
  // The part's start reads 10 s, its end 12 s.
  struct TickingClock : test::FakeClock {
    double wall() override {
      double t = ticks.front();
      if (ticks.size() > 1) ticks.erase(ticks.begin());
      return t;
    }
    std::vector<double> ticks{10.0, 12.0};
  };
  o.clock = std::make_shared<TickingClock>();
  connectionHelper h(link, sw, o);
  link->watched = sw;
  auto part = h._download_part("#D,r,0,1,0,100;");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 100u);
  // The read that brings the header is still logged. Logging goes off for the two payload reads
  // after it and comes back on afterwards.
  EXPECT_EQ(link->states, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(sw->enabled());
  // 100 bytes in 2 s are 50 bytes a second, and 50 / 1024 rounds to 0.05.
  EXPECT_TRUE(log.contains("_download_part downloaded 100 bytes in 2.00 s (0.05 KB/s)"));
}

TEST(Files, DownloadSpeedLine) {
  EXPECT_EQ(connectionHelper::download_speed_line("_download_part", 65536, 2.0),
            "_download_part downloaded 65536 bytes in 2.00 s (32.00 KB/s)");
  // No elapsed time gives a speed of 0.00 and not a division by zero.
  EXPECT_EQ(connectionHelper::download_speed_line("_download_part", 10, 0.0),
            "_download_part downloaded 10 bytes in 0.00 s (0.00 KB/s)");
}

// A link that times out once the script is used up, like serial and TCP.
class TimingOutLink : public FakeConnection {
 public:
  using FakeConnection::FakeConnection;
  std::string read(int t) override {
    if (current_response_index >= returnValues.size()) throw TimeoutError("timed out");
    return FakeConnection::read(t);
  }
};

TEST(Files, PartThatTimesOutShortKeepsItsRealLength) {
  auto link = std::make_shared<TimingOutLink>(std::vector<std::string>{"#1,N1;", "#D,r,0,1,0,120;" + std::string(40, 'p')});
  connectionHelper h(link);
  auto part = h._download_part("#D,r,0,1,0,120;");
  // A time-out after some payload is not a failure. The 40 bytes are returned as they are, so a
  // caller must compare the size with what it asked for and can look up the reason separately.
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 40u);
  EXPECT_EQ(connectionHelper::last_part_timeout(), "timed out");  // cut short by the link's time-out
  // Nothing within the time-out: the part read fails with it as its reason.
  EXPECT_FALSE(h._download_part("#D,r,0,1,120,120;"));
  EXPECT_EQ(connectionHelper::last_failure(), "timed out");
}

// Every binary reply, cut into pieces of any size, is read whole and only
// itself: the next command gets its own reply.
TEST(Files, BinaryRepliesSurviveAnyFragmentation) {
  auto pieces = [](const std::string& whole, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < whole.size(); i += size) out.push_back(whole.substr(i, size));
    return out;
  };
  std::string payload;
  // Multiples of 7 scatter the byte values, and the payload holds a zero byte as well as "#" (5 x
  // 7 = 35) and ";" (45 x 7 - 256 = 59). None of them may be taken for the end of a reply.
  for (int i = 0; i < 100; ++i) payload += static_cast<char>(i * 7 % 256);
  struct Kind {
    std::string label, reply;
    std::function<bool(connectionHelper&)> readsWhole;
  };
  const std::vector<Kind> kinds = {
      {"file part", "#D,r,0,1,0,100;" + payload,
       [&](connectionHelper& h) { return h._download_part("#D,r,0,1,0,100;") == payload; }},
      {"folder block", "#D,r,0,5,0,96;" + payload.substr(0, 96),
       [&](connectionHelper& h) { return h.readFolderData(5, 0, 8192) == payload.substr(0, 96); }},
      {"spectrum", spectrum(32, {100, -200, 300, 12345}),
       [&](connectionHelper& h) {
         auto s = h.read_spectrum();
         return s && levels_of(*s) == std::vector<double>{1.0, -2.0, 3.0, 123.45};
       }},
  };
  for (const auto& kind : kinds) {
    // Pieces of 1 byte cut the header at each possible place, while 64 puts header and payload
    // into one chunk.
    for (std::size_t size : {1u, 2u, 3u, 5u, 7u, 13u, 64u}) {
      SCOPED_TRACE(kind.label + " in pieces of " + std::to_string(size));
      auto script = pieces(kind.reply, size);
      // Reveals a read that takes too much or too little: in either case the firmware query would
      // not get this reply.
      script.push_back("#1,W1.0;");
      Rig r(script);
      EXPECT_TRUE(kind.readsWhole(*r.helper));
      EXPECT_EQ(r.helper->getFirmware(), "1.0");
      EXPECT_TRUE(r.switch_->enabled());
    }
  }
}

TEST(Files, PartHeaderWithoutItsEndWithinTheBoundIsRefused) {
  // 300 digits and no semicolon. Without a limit the search for the end of the header would go on
  // as long as data keeps coming.
  Rig r({"#D,r,0,1,0," + std::string(300, '1')});
  EXPECT_FALSE(r.helper->_download_part("#D,r,0,1,0,100;"));
  EXPECT_TRUE(r.log.contains("longer than 256 bytes"));
}

TEST(Files, CurrentRecording) {
  Rig r({"#D,W,A1,1024,77,0,96;", "#7,LB;", "#7,LB,A1;", "#7,LW,B2;", "#D,L,x;"});
  auto d = r.helper->read_current_file_data(true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "A1");
  EXPECT_EQ(d->size, "1024");
  EXPECT_EQ(d->cluster, "77");
  EXPECT_EQ(d->entryOffset, "96");
  // The reply without a name gives no value. With a name, the methods add the extension
  // themselves, .RZL or .WAV.
  EXPECT_FALSE(r.helper->read_current_RZLName());
  EXPECT_EQ(r.helper->read_current_RZLName(), "A1.RZL");
  EXPECT_EQ(r.helper->read_current_WavName(), "B2.WAV");
  EXPECT_FALSE(r.helper->read_current_file_data());
}

// Stands in for the stored folder tree. Until refresh() has run it throws on a lookup, as if no
// tree had been stored, so deleteFile has to load one first.
class Tree : public FolderTreeAccess {
 public:
  std::map<std::string, std::optional<long long>> files;  // path -> holding sub-folder
  bool stored = false;
  int refreshes = 0;
  std::map<std::string, std::optional<long long>> after_refresh;
  bool isFileAvailable(const std::string&, const std::string& path) override {
    if (!stored) throw std::runtime_error("no tree");
    return files.count(path) > 0;
  }
  void refresh(int, DeviceFileInterface&) override {
    ++refreshes;
    stored = true;
    files = after_refresh;
  }
  std::optional<long long> fileFolderAddress(const std::string&, const std::string& path) override {
    return files.at(path);
  }
  void forget(const std::string&, const DeviceFileInterface&) override {}
};

// The result has three states: true for deleted, false for refused by the instrument, and no value
// when the reply was not understood or the deletion was not attempted.
struct DeleteCase {
  const char* name;
  std::vector<std::string> replies;
  std::string path;
  std::optional<bool> result;
  std::vector<std::string> sent;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class Deletion : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(Deletion, ChangesBackEveryTime) {
  const auto& c = GetParam();
  Rig r(c.replies);
  auto tree = std::make_shared<Tree>();
  // A1.RZL lies in the root, which has no sub-folder address. B.RZL lies in the folder at address
  // 40.
  tree->after_refresh = {{"/A1.RZL", std::nullopt}, {"/DIR1/B.RZL", 40}};
  r.helper->setFolderTree(tree);
  EXPECT_EQ(r.helper->deleteFile(c.path), c.result);
  EXPECT_EQ(r.link->written_commands, c.sent);
}

// The reply to the working disk query: disk 0, folder 5. Folder 5 is therefore where the helper
// must return after a deletion.
const std::string wd = "#D,d,0,5,1;";
// A root file costs one more query because the tree has no address for it. The last command goes
// back to folder 5 even when the change of folder or the deletion was refused. Names with a
// semicolon or ".." send nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Deletion,
    ::testing::Values(
        DeleteCase{"root_file", {wd, wd, wd, "#D,d;", "#D,e;", "#D,d;"}, "/A1.RZL", true,
                   {"#D,d,?;", "#D,d,?;", "#D,d,?;", "#D,d,0,5;", "#D,e,A1.RZL;", "#D,d,0,5;"}},
        DeleteCase{"sub_folder", {wd, wd, "#D,d;", "#D,e;", "#D,d;"}, "/DIR1/B.RZL", true,
                   {"#D,d,?;", "#D,d,?;", "#D,d,0,40;", "#D,e,B.RZL;", "#D,d,0,5;"}},
        DeleteCase{"refused_folder", {wd, wd, wd, "#D,d,?;", "#D,d;"}, "/A1.RZL", false,
                   {"#D,d,?;", "#D,d,?;", "#D,d,?;", "#D,d,0,5;", "#D,d,0,5;"}},
        DeleteCase{"refused_delete", {wd, wd, wd, "#D,d;", "#D,e,?;", "#D,d;"}, "/A1.RZL", false,
                   {"#D,d,?;", "#D,d,?;", "#D,d,?;", "#D,d,0,5;", "#D,e,A1.RZL;", "#D,d,0,5;"}},
        DeleteCase{"odd_reply", {wd, wd, wd, "#D,d;", "#D,e,x;", "#D,d;"}, "/A1.RZL", std::nullopt,
                   {"#D,d,?;", "#D,d,?;", "#D,d,?;", "#D,d,0,5;", "#D,e,A1.RZL;", "#D,d,0,5;"}},
        DeleteCase{"not_on_instrument", {wd, wd}, "/GONE.RZL", std::nullopt, {"#D,d,?;", "#D,d,?;"}},
        DeleteCase{"name_with_semicolon", {}, "/A;#D,e;", std::nullopt, {}},
        DeleteCase{"dot_dot", {}, "/../A1.RZL", std::nullopt, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Deletion, BusyDiskWaitsOnceAndEraseAnswers) {
  Rig r({"#D,!;", "#D,e,?;", "#D,d,0,5,1;", "#D,e;"});
  EXPECT_EQ(r.helper->eraseDisk(), false);
  // After the busy reply the helper pauses for 1000 ms and then sends the erase command, without
  // asking for the disk again.
  EXPECT_EQ(r.sleeps(), (std::vector<long long>{1000}));
  EXPECT_EQ(r.helper->eraseDisk(), true);
  EXPECT_EQ(r.link->written_commands, (std::vector<std::string>{"#D,d,?;", "#D,e;", "#D,d,?;", "#D,e;"}));
}

}  // namespace
