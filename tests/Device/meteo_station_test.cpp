// The weather station over a pseudo-terminal: dialogue, reports into the
// live values, the logger file, and losing the station.
#include <gtest/gtest.h>

#include "Device/ManagerTestSupport.h"
#include "Device/stations/Meteo.h"
#include "Measurement/Measurement.h"
#include "sim/WeatherStation.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;

// The eleven fields after the node letter, as text. The simulated station adds the letter, the
// framing and the checksum.
const std::vector<std::string> kFields = {"90", "1.25", "1013.4", "45", "21.3", "-3.2", "12.34", "0", "N", "0", "0"};

// Supplies settings whose callbacks and pointers refer back to the fixture: the log by address,
// the open counter through this. A Meteo made from them is local to its test, so it is gone before
// the fixture's members are.
struct MeteoFixture : ::testing::Test {
  test::CaptureLog log;
  std::shared_ptr<test::KeepingSink> sink = std::make_shared<test::KeepingSink>();
  test::TempDir dir;
  int opened = 0;

  MeteoSettings settings(const std::string& path) {
    MeteoSettings s;
    // The path is captured by value, since the lambda is called after settings() has returned and
    // its argument may be gone.
    s.findPort = [path] { return std::optional<std::string>(path); };
    s.openPort = [this](const std::string& device) {
      ++opened;
      return std::make_shared<SerialMeteoPort>(device);
    };
    s.sink = sink;
    s.logFile = (dir.path() / "meteo.rzn").string();
    s.readTimeout = std::chrono::milliseconds(100);
    s.errorPause = std::chrono::milliseconds(10);
    s.log = &log;
    return s;
  }
};

// Without a port the object can still be constructed. It reports itself invalid, opens nothing and
// logs no loss when told to disconnect, because there was no connection to lose.
TEST_F(MeteoFixture, NoPortMeansInvalidAndNothingOpened) {
  auto s = settings("");
  s.findPort = [] { return std::optional<std::string>(); };
  Meteo m(s);
  EXPECT_FALSE(m.valid());
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(log.count_containing("Meteo no port"), 1);
  m.disconnected();
  EXPECT_EQ(log.count_containing("Meteo disconnected"), 0);
}

TEST_F(MeteoFixture, DialogueThenReportsBecomeWeatherRecords) {
  sim::WeatherStation station;
  Meteo m(settings(station.path()));
  ASSERT_TRUE(m.valid());
  EXPECT_EQ(m.type(), "MAXIMET GMX600");
  EXPECT_EQ(m.serial(), "0412");
  // The whole dialogue runs inside the constructor, and both the order and the repeated "%%" are
  // part of what is checked.
  EXPECT_EQ(station.commands(), std::vector<std::string>({"*", "ECHO OFF", "%%", "%%", "SERIAL", Meteo::kReportCommand, "Q"}));

  station.send("partial first line\r\n");
  station.send_report(kFields);
  // Reports are read on another thread, so the test has to wait for records to appear before it
  // looks at them.
  ASSERT_TRUE(test::eventually([&] { return sink->records().size() >= 2; }));
  const auto records = sink->records();
  // The cut-off first line still produces a record, but one with no values, so the full report is
  // found at index 1.
  EXPECT_TRUE(records[0]->values().at(1).empty());
  const auto& values = records[1]->values().at(1);
  ASSERT_EQ(values.size(), 9u);
  EXPECT_EQ(values[2]->name(), "Pressure");
  EXPECT_EQ(values[2]->value(), Json(1013.4));
  const Json header = records[1]->header();
  EXPECT_EQ(header["serial"], "0412");
  EXPECT_EQ(header["type"], "MAXIMET GMX600");
  EXPECT_EQ(header["status"], "ok");
  EXPECT_EQ(header["measurement"], "start");
  EXPECT_EQ(header["measurementMode"], "meteo");

  // A field that is no number yields no record and one error line.
  station.send(sim::WeatherStation::report_line({"90", "1.25", "1013.4", "45", "21.3", "-3.2", "12.34", "0", "N", "00A0", "0"}));
  station.send_report(kFields);
  // The bad line adds no record, so the third one comes from the good report sent after it. The
  // reader goes on after the error.
  ASSERT_TRUE(test::eventually([&] { return sink->records().size() >= 3; }));
  EXPECT_EQ(log.count_containing("Meteo readLoop error"), 1);

  m.disconnected();
  // A second call has no effect: the loss is logged once and the sink is told once.
  m.disconnected();
  EXPECT_EQ(log.count_containing("Meteo disconnected"), 1);
  ASSERT_TRUE(test::eventually([&] { return m.reader_ended(); }));
  // Lost weather is not shown as current.
  auto latest = sink->latest("0412");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->header()["status"], "disconnected");
  EXPECT_EQ(sink->lost(), std::vector<std::string>({"0412"}));

  // The logger file: header, description and the two accepted reports.
  const std::string file = test::read_file(dir.path() / "meteo.rzn");
  ASSERT_GE(file.size(), 36u);
  // Reads the low two of the four length bytes, low byte first. That is enough while the
  // description is shorter than 65536 bytes.
  const std::uint32_t n = static_cast<unsigned char>(file[32]) | static_cast<unsigned char>(file[33]) << 8;
  // Two records of 34 bytes each: neither the partial line nor the one with "00A0" reached the
  // logger file.
  EXPECT_EQ(file.size(), 36 + n + 2 * 34);
  EXPECT_EQ(file.substr(0, 6), "Ostrel");
}

TEST_F(MeteoFixture, AlreadyInSetupModeAndUnknownModel) {
  sim::WeatherStationConfig c;
  c.alreadyInSetup = true;
  c.identity = "SOMETHING ELSE\r\n";
  c.serialReply = "no digits\r\n";
  sim::WeatherStation station(c);
  Meteo m(settings(station.path()));
  ASSERT_TRUE(m.valid());
  // Replies that cannot be recognised do not stop the start-up. The type falls back to "unknown"
  // and the serial number to nine zeros, and the object stays valid.
  EXPECT_EQ(m.type(), "unknown");
  EXPECT_EQ(m.serial(), "000000000");
  EXPECT_EQ(station.commands().front(), "*");
  EXPECT_EQ(station.commands()[1], "ECHO OFF");
  m.disconnected();
}

TEST_F(MeteoFixture, NoSetupModeAfterTenTries) {
  sim::WeatherStationConfig c;
  c.setupRefusals = -1;
  sim::WeatherStation station(c);
  // Caught by hand and not with EXPECT_THROW because the message is compared as well as the type.
  try {
    Meteo m(settings(station.path()));
    FAIL() << "construction should fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Meteo enter setup mode");
  }
  const auto commands = station.commands();
  // Ten attempts with "*" and one closing "Q", which is sent even though the constructor is about
  // to throw.
  ASSERT_EQ(commands.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(commands[static_cast<std::size_t>(i)], "*");
  EXPECT_EQ(commands.back(), "Q");
}

TEST_F(MeteoFixture, UncreatableLoggerFileDoesNotStopReports) {
  sim::WeatherStation station;
  auto s = settings(station.path());
  s.logFile = (dir.path() / "no-such-folder" / "meteo.rzn").string();
  Meteo m(s);
  ASSERT_TRUE(m.valid());
  station.send_report(kFields);
  ASSERT_TRUE(test::eventually([&] { return !sink->records().empty(); }));
  // No partial line was sent this time, so the first record is already a full one. The missing
  // logger file costs one log line and nothing else.
  EXPECT_EQ(sink->records().front()->values().at(1).size(), 9u);
  EXPECT_EQ(log.count_containing("could not be created"), 1);
  m.disconnected();
}

TEST_F(MeteoFixture, PortClosedUnderABlockedReader) {
  sim::WeatherStation station;
  auto s = settings(station.path());
  s.readTimeout = std::chrono::milliseconds(60000);  // the reader blocks in its read
  s.findPort = [&] { return std::optional<std::string>(station.path()); };
  // Dialogue replies come at once; only the reader's wait is long.
  auto port = std::make_shared<SerialMeteoPort>(station.path());
  // The handler has to be inside the thread function: close() may end the read with an exception,
  // and one that leaves a thread function terminates the program.
  std::thread reader([&] {
    try {
      port->read(1, std::chrono::milliseconds(60000));
    } catch (const std::exception&) {
    }
  });
  // Gives the thread time to enter its read, so that close() meets a reader that is already
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  port->close();
  reader.join();  // woken by close, not by the time-out
  EXPECT_THROW(port->read(1, std::chrono::milliseconds(10)), std::runtime_error);
  EXPECT_THROW(port->write("x"), std::runtime_error);
}

}  // namespace
}  // namespace quillon
