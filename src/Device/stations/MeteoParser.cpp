/*
 * Turns one report line into weather values in three steps: split it into fields, convert them to
 * numbers, then compare the checksum. A line of the wrong shape or with a wrong sum comes back
 * empty, while a field that does not convert throws, so callers must be ready for both outcomes.
 * The steps keep no state between lines; the logger is all that a parser object holds.
 */
#include "Device/stations/MeteoParser.h"

#include "Device/links/LoggingConnection.h"
#include "Measurement/MeteoValues.h"
#include "core/Numbers.h"

namespace quillon {
namespace {

// Decimal only: optional sign, digits, point, exponent, blanks around.
double number(const std::string& name, const std::string& text) {
  // Non-finite spellings are refused here, so a text such as "nan" ends in the exception instead
  // of travelling on as a weather value.
  const auto value =
      parse_double(text, NumberSyntax{.allow_blanks = true, .allow_underscores = false, .allow_non_finite = false});
  if (!value) throw MeteoConversionError("could not convert " + name + " to a number: " + quoted_text(text));
  return *value;
}

// Gives -1 for anything but a hex digit; checksum relies on that to tell bad digits from a sum
// that merely differs.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string meteoData::text() const {
  auto n = [](double v) { return log_real_text(v); };
  return "meteoData(windDir=" + n(windDir) + ", windSpeed=" + n(windSpeed) + ", pressure=" + n(pressure) +
         ", humidity=" + n(humidity) + ", temp=" + n(temp) + ", dewPoint=" + n(dewPoint) + ", rainAcc=" + n(rainAcc) +
         ", rainIntensivity=" + n(rainIntensivity) + ", rainFlag=" + (rainFlag ? "True" : "False") +
         ", windStatus=" + n(windStatus) + ", status=" + n(status) + ", check=" + quoted_text(check) + ")";
}

// Splits after "Q," and gives either exactly twelve non-empty pieces or nothing. Two commas in a
// row, a trailing comma or a thirteenth field each reject the whole line. The last piece keeps the
// framing character, the checksum digits and the line end.
std::vector<std::string> MeteoParser::fields(std::string_view line) {
  if (line.substr(0, 2) != "Q,") return {};
  std::vector<std::string> out;
  std::size_t start = 2;
  for (;;) {
    const auto comma = line.find(',', start);
    const auto piece = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (piece.empty()) return {};
    out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() != 12) return {};
  return out;
}

meteoData MeteoParser::parseValues(const std::vector<std::string>& vals) {
  if (vals.size() != 12) throw MeteoConversionError("a report has twelve fields");
  meteoData d;
  d.windDir = number("windDir", vals[0]);
  d.windSpeed = number("windSpeed", vals[1]);
  d.pressure = number("pressure", vals[2]);
  d.humidity = number("humidity", vals[3]);
  d.temp = number("temp", vals[4]);
  d.dewPoint = number("dewPoint", vals[5]);
  d.rainAcc = number("rainAcc", vals[6]);
  d.rainIntensivity = number("rainIntensivity", vals[7]);
  // Not a number: "N" alone means false, and any other text counts as true.
  d.rainFlag = vals[8] != "N";
  d.windStatus = number("windStatus", vals[9]);
  d.status = number("status", vals[10]);
  d.check = vals[11];
  return d;
}

// Keeps the report's order but leaves out windStatus, status and check, which remain available in
// the record only.
std::vector<ValuePtr> MeteoParser::values_of(const meteoData& d) {
  return {make_value<WindDirection>(Json(d.windDir)),
          make_value<WindSpeed>(Json(d.windSpeed)),
          make_value<Pressure>(Json(d.pressure)),
          make_value<Humidity>(Json(d.humidity)),
          make_value<Temperature>(Json(d.temp)),
          make_value<DewPoint>(Json(d.dewPoint)),
          make_value<RainAccumulation>(Json(d.rainAcc)),
          make_value<RainIntensity>(Json(d.rainIntensivity)),
          make_value<RainFlag>(Json(d.rainFlag))};
}

// Needs the line with its two-character end still attached, since the digits are found by counting
// back from the end. For "Q,", the framing character, "7D" and the line end, the sum is 0x51 ^
// 0x2C = 0x7D, or 125, and the digits give 7 * 16 + 13 = 125.
bool MeteoParser::checksum(const std::string& string) const {
  if (string.size() < 5) throw MeteoConversionError("report line too short for a checksum");
  unsigned computed = 0;
  // The last five characters stay out of the sum. Writing i + 5 on the left avoids an unsigned
  // subtraction, and the cast keeps bytes above 0x7F from being sign-extended.
  for (std::size_t i = 0; i + 5 < string.size(); ++i) computed ^= static_cast<unsigned char>(string[i]);
  const int high = hex_digit(string[string.size() - 4]);
  const int low = hex_digit(string[string.size() - 3]);
  if (high < 0 || low < 0) {
    throw MeteoConversionError("checksum digits are not hexadecimal: " +
                               quoted_text(string.substr(string.size() - 4, 2)));
  }
  const unsigned given = static_cast<unsigned>(high * 16 + low);
  if (computed != given) {
    log().info("general", "Checksum " + std::to_string(computed) + " != " + std::to_string(given));
    return false;
  }
  return true;
}

std::vector<ValuePtr> MeteoParser::parse(const std::string& string) const { return parse(string, nullptr); }

std::vector<ValuePtr> MeteoParser::parse(const std::string& string, meteoData* record) const {
  log().info("general", "Parsing meteo string: " + string);
  const auto vals = fields(string);
  if (vals.empty()) {
    log().info("general", "Parsing meteo string: " + string + " failed");
    return {};
  }
  // Conversion comes before the checksum, so a damaged line whose number no longer reads throws
  // and its sum is never compared.
  const meteoData data = parseValues(vals);
  auto values = values_of(data);
  if (!checksum(string)) {
    log().info("general", "Parsing meteo string: " + string + " checksum failed");
    return {};
  }
  log().info("general", "Parsing meteo string success: " + data.text());
  // Reached only by a line that passed all checks; on an empty result or an exception the caller's
  // record is left untouched.
  if (record) *record = data;
  return values;
}

}  // namespace quillon
