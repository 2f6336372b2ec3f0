#pragma once
// One fuzz input fed to the reply parsers: the result, setup and spectrum
// parsers and the whole record. Any std::exception is an accepted outcome;
// a crash, a hang or a sanitizer report is a fault.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Measurement/GeneralParser.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/SpectrumParser.h"
#include "Measurement/UnitConverter.h"

namespace quillon::fuzz {

inline const char* const kTypes[] = {"410", "415", "520", "630", "740", "745", "860", "870", "875", ""};
inline const char* const kSpectrumTypes[] = {"", "1/3 Octave", "1/6 Octave", "1/12 Octave", "FFT", "unknown type"};

inline void convert_all(const MeasurementReply& reply) {
  if (!reply.results) return;
  for (const auto& v : *reply.results) {
    for (const char* unit : {kUnitVelocity, kUnitAcceleration, kUnitDecibel}) {
      try {
        UnitConverter::convert(*v, std::string(unit));
      } catch (const std::exception&) {
      }
    }
    (void)v->text();
  }
  (void)reply.to_json();
}

inline void fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  const std::string type = kTypes[data[0] % std::size(kTypes)];
  const bool vibration = data[1] & 1;
  const std::string spectrumType = kSpectrumTypes[(data[1] >> 1) % std::size(kSpectrumTypes)];
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const MeasurementContext context(DeviceInfo("1", type), true, std::nullopt,
                                   vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND);
  MeasurementParser parser;

  // Setup reply with every decoder.
  const General415Parser rz415;
  const General875Parser rz875;
  std::shared_ptr<MeasurementGeneral> general;
  for (const GeneralParser* decoder : {static_cast<const GeneralParser*>(nullptr),
                                       static_cast<const GeneralParser*>(&rz415),
                                       static_cast<const GeneralParser*>(&rz875)}) {
    try {
      general = std::make_shared<MeasurementGeneral>(parser.parseGeneral(text, context, decoder));
    } catch (const std::exception&) {
    }
  }
  if (!general) general = std::make_shared<MeasurementGeneral>();
  general->rollingtimes = {static_cast<std::int64_t>(data[0]) * 60};

  // Result reply, as is and behind the group echo.
  for (const std::string& reply : {text, "#2," + text + ";"}) {
    try {
      (void)parser.parse_measurement(reply, general, context);
    } catch (const std::exception&) {
    }
  }

  // The bytes as single-precision levels.
  std::vector<double> levels;
  for (std::size_t i = 2; i + 4 <= size; i += 4) {
    float f;
    std::memcpy(&f, data + i, sizeof f);
    levels.push_back(f);
  }
  try {
    (void)SpectrumParser::parse(levels, type, vibration, spectrumType, general);
  } catch (const std::exception&) {
  }

  // The whole record, as the polling step builds it.
  try {
    Measurement m(text, DeviceInfo("1", type), text, "#2," + text + ";", levels, Json(data[1] % 20), "1", false,
                  {900, 3600}, vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND);
    m.parse();
    convert_all(m.get());
    convert_all(m.getaveraged());
    try {
      convert_all(m.get_spectrum());
    } catch (const std::exception&) {
    }
  } catch (const std::exception&) {
  }
}

}  // namespace quillon::fuzz
