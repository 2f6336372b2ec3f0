// The weather logger file's bytes: header, description, records, closing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Device/stations/MeteoFileWriter.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// Goes through unsigned char so that a byte such as 0xE0 prints as "E0" and is not sign-extended
// to a longer number. The buffer fits two digits, the blank and the terminator. The last blank is
// dropped, and empty input stays empty.
std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The record most tests here write. Its values are picked up again in the expected bytes, so a
// change here changes those too.
meteoData example() {
  meteoData d;
  d.windDir = 90;
  d.windSpeed = 1.25;
  d.pressure = 1013.4;
  d.humidity = 45;
  d.temp = 21.3;
  d.dewPoint = -3.2;
  d.rainAcc = 12.34;
  d.rainIntensivity = 0;
  d.rainFlag = false;
  // The literal is split because a hex escape takes all hex digits that follow: written in one
  // piece, the "10" would become part of the escape.
  d.check = "\x03" "10\r\n";
  return d;
}

// Clock handed to the writer so the two time stamps in the description are constant. The fields
// are local time, with years counted from 1900 and months from 0. The -1 leaves daylight saving to
// mktime, so the text reads 2025-01-02T03:04:05.
std::chrono::system_clock::time_point fixed_time() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(MeteoFile, HeaderAndDescriptionBytes) {
  test::TempDir dir;
  const auto path = (dir.path() / "meteo.rzn").string();
  {
    MeteoFileWriter writer(path, fixed_time);
    // Header and description are not records, so the count is still 0 after they are written.
    EXPECT_EQ(writer.count(), 0);
  }
  const std::string bytes = test::read_file(path);
  ASSERT_GE(bytes.size(), 36u);
  EXPECT_EQ(hex(bytes.substr(0, 32)),
            "4F 73 74 72 65 6C 1A 00 20 00 00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // The text starts after 32 header bytes and the 4 bytes that hold its length.
  const std::string description = bytes.substr(36);
  const std::string expected =
      "{\"Filename\":\"" + path +
      "\",\"FileDateTime\":\"2025-01-02T03:04:05\",\"UnitType\":335,\"UnitSubtype\":1,\"UnitNumber\":1,"
      "\"SoftwareVersion\":1,\"FilesystemVersion\":101,\"MeasureStart\":\"2025-01-02T03:04:05\",\"LoggerStep\":1000,"
      "\"LoggerRecord\":{\"RecSize\":34,\"TimestampSec\":true},\"Meteo\":{\"UnitType\":12345,\"UnitNumber\":5678,"
      "\"SoftwareVersion\":\"1.01a\",\"DistributionN\":32,\"MeteoRecord\":{\"RecSize\":30,\"Temperature\":true,"
      "\"Pressure\":true,\"Humidity\":true,\"AvgWindSpeed\":true,\"WindDirection\":true,\"MaxWindSpeed\":true,"
      "\"WindDirTotalPuffs\":true,\"RainFlag\":true,\"Dewpoint\":true,\"RainIntensity\":true,"
      "\"RainAccumulation\":true,\"RainDuration\":true}}}";
  EXPECT_EQ(description, expected);
  EXPECT_EQ(bytes.substr(32, 4), MeteoFileWriter::header_length(expected));
  // Apart from the path the text has a fixed length of 600, so each byte of the path adds one.
  // This holds for a path that needs no escaping.
  EXPECT_EQ(expected.size(), 600 + path.size());
}

TEST(MeteoFile, PlainNameGives609ByteDescription) {
  MeteoFileWriter probe("/dev/null");
  const std::string text = probe.description(fixed_time());
  std::string named = text;
  // Both names are 9 characters long, so the total is 600 + 9 = 609, which is 0x0261 and is stored
  // low byte first as 61 02.
  named.replace(named.find("/dev/null"), 9, "meteo.rzn");
  EXPECT_EQ(named.size(), 609u);
  EXPECT_EQ(hex(MeteoFileWriter::header_length(named)), "61 02 00 00");
}

TEST(MeteoFile, ExampleRecordBytes) {
  test::TempDir dir;
  const auto path = (dir.path() / "meteo.rzn").string();
  std::size_t headEnd = 0;
  {
    MeteoFileWriter writer(path, fixed_time);
    headEnd = 36 + writer.description(fixed_time()).size();
    writer.write(example());
    auto rain = example();
    rain.rainFlag = true;
    writer.write(rain);
  }
  const std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), headEnd + 2 * 34);
  // Numbers are scaled and stored low byte first after a 4-byte record number: 21.3 x 10 = 213
  // gives D5 00, 1013.4 is rounded to 1013 and gives F5 03, and 12.34 x 100 = 1234 gives D2 04 00
  // 00.
  EXPECT_EQ(hex(bytes.substr(headEnd, 34)),
            "00 00 00 00 D5 00 F5 03 C2 01 0C 00 5A 00 0C 00 00 00 00 00 00 00 00 00 D2 04 00 00 00 00 00 00 E0 FF");
  const std::string second = bytes.substr(headEnd + 34, 34);
  EXPECT_EQ(hex(second.substr(0, 4)), "01 00 00 00");
  // The rain flag sits at offset 20 of the record and is stored as 10 when set, 0 when not.
  EXPECT_EQ(hex(second.substr(20, 2)), "0A 00");
}

TEST(MeteoFile, ConvertFloatRoundsHalfToEvenAndWraps) {
  struct Case {
    double val;
    int res, bytes;
    std::string hex;
  };
  // Each value is multiplied by res, rounded and cut to the given bytes. 1.25 x 10 = 12.5 goes to
  // the even 12, and 1013.5 goes to 1014. 70000 does not fit two bytes, so 70000 - 65536 = 4464,
  // or 0x1170, remains.
  const std::vector<Case> cases = {
      {1.25, 10, 2, "0C 00"},   {0.25, 10, 2, "02 00"},  {1012.5, 1, 2, "F4 03"}, {1013.5, 1, 2, "F6 03"},
      {-3.2, 10, 2, "E0 FF"},   {70000, 1, 2, "70 11"},  {12.34, 100, 4, "D2 04 00 00"},
      {-0.5, 1, 2, "00 00"},    {-1.5, 1, 2, "FE FF"},   {2.5, 1, 1, "02"},       {0, 1, 4, "00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(MeteoFileWriter::convertFloat(c.val, c.res, c.bytes)), c.hex) << c.val;
  EXPECT_THROW(MeteoFileWriter::convertFloat(std::nan(""), 10, 2), std::domain_error);
  EXPECT_THROW(MeteoFileWriter::convertFloat(INFINITY, 10, 2), std::domain_error);
}

TEST(MeteoFile, ClosesAfterFortyOneRecords) {
  test::TempDir dir;
  const auto path = (dir.path() / "meteo.rzn").string();
  std::size_t headEnd = 0;
  {
    MeteoFileWriter writer(path, fixed_time);
    headEnd = 36 + writer.description(fixed_time()).size();
    for (int i = 0; i < 41; ++i) writer.write(example());
    EXPECT_TRUE(writer.closed());
    EXPECT_EQ(writer.count(), 41);
    // The 41st write closes the writer by itself. A further write throws and leaves the count as
    // it was.
    EXPECT_THROW(writer.write(example()), std::runtime_error);
    EXPECT_EQ(writer.count(), 41);
  }
  const std::string bytes = test::read_file(path);
  ASSERT_EQ(bytes.size(), headEnd + 41 * 34);
  // Record numbers start at 0, so the 41st record carries 40, which is 0x28.
  EXPECT_EQ(hex(bytes.substr(headEnd + 40 * 34, 4)), "28 00 00 00");
}

TEST(MeteoFile, BadValueWritesNothing) {
  test::TempDir dir;
  const auto path = (dir.path() / "m.rzn").string();
  MeteoFileWriter writer(path, fixed_time);
  auto bad = example();
  bad.temp = std::nan("");
  EXPECT_THROW(writer.write(bad), std::domain_error);
  // The value is refused before the record is counted, so a bad reading uses up no record number.
  EXPECT_EQ(writer.count(), 0);
}

TEST(MeteoFile, NewWriterCutsOldFileAndUncreatableFails) {
  test::TempDir dir;
  const auto path = (dir.path() / "meteo.rzn").string();
  // The old content is longer than a new header and description together, so leftover bytes would
  // show in the size.
  test::write_file(path, std::string(5000, 'x'));
  { MeteoFileWriter writer(path, fixed_time); }
  EXPECT_LT(test::read_file(path).size(), 1000u);
  EXPECT_THROW(MeteoFileWriter((dir.path() / "missing" / "meteo.rzn").string()), std::system_error);
}

TEST(MeteoFile, NonAsciiNameIsEscaped) {
  test::TempDir dir;
  const auto path = (dir.path() / "m\xc3\xa9t.rzn").string();
  MeteoFileWriter writer(path, fixed_time);
  const std::string text = writer.description(fixed_time());
  EXPECT_NE(text.find("m\\u00e9t.rzn"), std::string::npos);
  // The unsigned type matters: as plain char, a byte from 0x80 up could be negative and would pass
  // this comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

}  // namespace
}  // namespace quillon
