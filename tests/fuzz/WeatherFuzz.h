#pragma once
// One fuzz input fed to the weather station's report line parser: the
// shape, the numbers, the checksum, the record's text and its values. Any
// std::exception is an accepted outcome; a crash, a hang or a sanitizer
// report is a fault.
#include <cstdint>
#include <string>

#include "Device/stations/MeteoParser.h"
#include "fuzz/ConversationFuzz.h"

namespace quillon::fuzz {

inline void fuzz_weather_line(const std::uint8_t* data, std::size_t size) {
  static QuietLog quiet;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const MeteoParser parser(&quiet);
  tolerate([&] {
    meteoData record;
    for (const auto& value : parser.parse(line, &record)) (void)value->text();
    (void)record.text();
  });
  tolerate([&] {
    const auto fields = MeteoParser::fields(line);
    if (!fields.empty()) (void)MeteoParser::parseValues(fields).text();
  });
  tolerate([&] { (void)parser.checksum(line); });
}

}  // namespace quillon::fuzz
