// Weather report lines: shape, strict numbers, checksum, log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Device/DeviceTestLog.h"
#include "Device/links/LoggingConnection.h"
#include "Device/stations/MeteoParser.h"

namespace quillon {
namespace {

using test::CaptureLog;
using Level = LoggerClass::Level;

// Frames a body as the station does: the 0x03 character, two checksum digits, carriage return and
// line feed. The digits are taken as given and not worked out, so a test can pass wrong ones.
std::string line_with(const std::string& body, const std::string& digits) {
  return body + "\x03" + digits + "\r\n";
}

// The trailing comma belongs to the body and enters the checksum. The XOR of all these characters
// is 0x10, which is why the matching digits are "10".
const std::string kBody = "Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,0,0,";
const std::string kExample = line_with(kBody, "10");

std::string body_with_rain(const std::string& flag) { return "Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0," + flag + ",0,0,"; }

TEST(MeteoReport, ExampleLineGivesNineValuesInOrder) {
  CaptureLog log;
  MeteoParser parser(&log);
  meteoData record;
  const auto values = parser.parse(kExample, &record);
  // Eleven fields follow the node letter, but the last two, wind status and status, stay in the
  // record and give no value of their own, which leaves nine.
  ASSERT_EQ(values.size(), 9u);
  const std::vector<std::pair<std::string, Json>> expected = {
      {"Wind direction", 90.0}, {"Wind speed", 1.25}, {"Pressure", 1013.4},  {"Humidity", 45.0},
      {"Temperature", 21.3},    {"Dew point", -3.2},  {"Rain accumulation", 12.34},
      {"Rain intensity", 0.0},  {"Rain flag", false}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(values[i]->name(), expected[i].first) << i;
    EXPECT_EQ(values[i]->value(), expected[i].second) << i;
  }
  EXPECT_EQ(values[0]->unit(), "\u00b0");
  EXPECT_EQ(values[4]->unit(), "\u00b0C");
  EXPECT_EQ(values[8]->unit(), "");
  EXPECT_EQ(record.check, "\x03" "10\r\n");
  EXPECT_TRUE(log.has(Level::Info, "Parsing meteo string: " + kExample));
  // The logged record writes whole numbers with a decimal point, as in 90.0, and shows the framing
  // characters of the check field as escapes.
  EXPECT_TRUE(log.has(Level::Info,
                      "Parsing meteo string success: meteoData(windDir=90.0, windSpeed=1.25, pressure=1013.4, "
                      "humidity=45.0, temp=21.3, dewPoint=-3.2, rainAcc=12.34, rainIntensivity=0.0, "
                      "rainFlag=False, windStatus=0.0, status=0.0, check='\\x0310\\r\\n')"));
}

TEST(MeteoReport, WrongChecksumLogsBothNumbersAndGivesNothing) {
  CaptureLog log;
  MeteoParser parser(&log);
  const std::string line = line_with(kBody, "11");
  EXPECT_TRUE(parser.parse(line).empty());
  // The first number is the XOR of the body and the second is what the line claims, both in
  // decimal: 0x10 is 16 and 0x11 is 17.
  EXPECT_TRUE(log.has(Level::Info, "Checksum 16 != 17"));
  EXPECT_TRUE(log.has(Level::Info, "Parsing meteo string: " + line + " checksum failed"));
  EXPECT_EQ(log.count_containing("success"), 0);
}

TEST(MeteoReport, RainFlagAndItsChecksum) {
  struct Case {
    std::string flag, digits;
    bool rain;
  };
  // Changing the flag changes the checksum: 0x10 with "N" (0x4E) taken out and "Y" (0x59) put in
  // gives 0x07. Of these flags only the capital "N" means dry; even "n" counts as rain. The digits
  // may be in either case.
  const std::vector<Case> cases = {{"N", "10", false}, {"Y", "07", true}, {"1", "6F", true},
                                   {"1", "6f", true},  {"n", "30", true}};
  for (const auto& c : cases) {
    CaptureLog log;
    MeteoParser parser(&log);
    const auto values = parser.parse(line_with(body_with_rain(c.flag), c.digits));
    ASSERT_EQ(values.size(), 9u) << c.flag;
    EXPECT_EQ(values[8]->value(), Json(c.rain)) << c.flag;
  }
}

TEST(MeteoReport, LinesWithoutTheReportShapeFail) {
  const std::vector<std::string> lines = {
      line_with("Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,,0,", "10"),     // empty field
      line_with("Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,0,0,0,", "10"),  // thirteenth comma
      line_with("q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,0,0,", "10"),    // lower-case node
      line_with("R,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,0,0,", "10"),    // other node
      "Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,0,0,",                      // nothing after the last comma
      "Q,90,1.25,10",                                                      // truncated
      "",
      "SETUP MODE\r\n",
  };
  for (const auto& line : lines) {
    CaptureLog log;
    MeteoParser parser(&log);
    EXPECT_TRUE(parser.parse(line).empty()) << quoted_text(line);
    EXPECT_TRUE(log.has(Level::Info, "Parsing meteo string: " + line + " failed")) << quoted_text(line);
    // The shape is tested first, so a line that fails it does not reach the checksum, whatever
    // digits it ends in.
    EXPECT_EQ(log.count_containing("Checksum"), 0);
  }
}

TEST(MeteoReport, FieldsAreDecimalNumbersOnly) {
  const std::vector<std::string> bad = {"00A0", "0x10", "inf", "nan", "12abc", "1,5", "1_000", "--1", "0x1p3"};
  for (const auto& field : bad) {
    if (field.find(',') != std::string::npos) continue;  // would change the shape, not the number
    CaptureLog log;
    MeteoParser parser(&log);
    const std::string line = line_with("Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N," + field + ",0,", "10");
    // A field that is no number leaves parse() as an exception, unlike a wrong shape or checksum,
    // which give an empty list and a "failed" line. Callers have to handle both ways.
    EXPECT_THROW(parser.parse(line), MeteoConversionError) << field;
    EXPECT_EQ(log.count_containing("failed"), 0) << field;
    EXPECT_EQ(log.count_containing("Checksum"), 0) << field;
  }
  // Blanks around a number, a sign, an exponent are decimal forms.
  const auto record = MeteoParser::parseValues({" 90 ", "+1.25", "1.0134e3", "45", "21.3", "-3.2", "12.34", "0", "N",
                                                "0", "0", "x"});
  EXPECT_DOUBLE_EQ(record.windDir, 90.0);
  EXPECT_DOUBLE_EQ(record.windSpeed, 1.25);
  EXPECT_DOUBLE_EQ(record.pressure, 1013.4);
}

TEST(MeteoReport, ConversionErrorComesBeforeTheChecksum) {
  CaptureLog log;
  MeteoParser parser(&log);
  // Both the number and the digits are wrong here. The exception shows that fields are converted
  // before the checksum is compared.
  EXPECT_THROW(parser.parse(line_with("Q,90,1.25,1013.4,45,21.3,-3.2,12.34,0,N,00A0,0,", "99")),
               MeteoConversionError);
  EXPECT_EQ(log.count_containing("Checksum"), 0);
}

TEST(MeteoReport, ChecksumDigitsMustBeHex) {
  CaptureLog log;
  MeteoParser parser(&log);
  // One line feed instead of CR LF moves the digit places onto the framing character.
  EXPECT_THROW(parser.parse(kBody + "\x03" "10\n"), MeteoConversionError);
  EXPECT_THROW(parser.checksum(line_with(kBody, "G0")), MeteoConversionError);
  EXPECT_TRUE(parser.checksum(kExample));
  // Upper and lower case read alike.
  const std::string body = "Q,1,1,1,1,1,1,1,1,N,1,1,";
  unsigned x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  // Two digits and the terminator fit because the XOR of ASCII characters stays below 0x80.
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", x);
  char upper[3];
  std::snprintf(upper, sizeof upper, "%02X", x);
  EXPECT_TRUE(parser.checksum(line_with(body, digits)));
  EXPECT_TRUE(parser.checksum(line_with(body, upper)));
}

}  // namespace
}  // namespace quillon
