#pragma once
// The weather station's report line: shape, numbers and XOR checksum. One
// line is the station's bytes after the start marker, up to and including
// its line feed. No state; one parser per station.
#include <string>
#include <string_view>
#include <vector>

#include "Measurement/Value.h"
#include "core/Logger.h"

namespace quillon {

// One report, its fields named and ordered as the line carries them.
struct meteoData {
  double windDir = 0;
  double windSpeed = 0;
  double pressure = 0;
  double humidity = 0;
  double temp = 0;
  double dewPoint = 0;
  double rainAcc = 0;
  double rainIntensivity = 0;
  bool rainFlag = false;
  double windStatus = 0;
  double status = 0;
  std::string check;  // framing character, two checksum digits, line end

  // "meteoData(windDir=90.0, ..., rainFlag=False, check='\x0310\r\n')".
  std::string text() const;
};

// A field that must be a number is not one, or the checksum digits are not hex.
class MeteoConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MeteoParser {
 public:
  explicit MeteoParser(LoggerClass* log = nullptr) : log_(log) {}

  // The nine weather values of a good line; empty for a line without the
  // report shape or with a wrong checksum. Throws MeteoConversionError.
  std::vector<ValuePtr> parse(const std::string& string) const;
  // parse, also giving the named record of a good line.
  std::vector<ValuePtr> parse(const std::string& string, meteoData* record) const;
  // The twelve fields after "Q,", or empty when the line lacks the shape.
  static std::vector<std::string> fields(std::string_view line);
  // Converts the twelve fields; throws MeteoConversionError.
  static meteoData parseValues(const std::vector<std::string>& vals);
  static std::vector<ValuePtr> values_of(const meteoData& data);
  bool checksum(const std::string& string) const;

 private:
  LoggerClass& log() const { return log_ ? *log_ : logger(); }
  LoggerClass* log_;
};

}  // namespace quillon
