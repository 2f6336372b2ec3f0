/*
 * Gives each weather reading a class of its own, stamped out by one macro that binds name and
 * unit, so callers pass just the raw JSON. The shared base keeps the name and returns it whenever
 * one is constructed.
 */
#pragma once
// Weather station readings: fixed names and units, no conversion.
#include <string>

#include "Measurement/Value.h"

namespace quillon {

class MeteoValue : public Value {
 public:
  MeteoValue(const Json& raw, std::string unit, std::string name)
      : Value(raw, std::move(unit)), fixedName_(std::move(name)) {
    // Done in the body because Value's constructor runs before fixedName_ exists and cannot reach
    // this class's construct_name() through virtual dispatch.
    set_name(fixedName_);
  }

 protected:
  std::optional<std::string> construct_name() const override { return fixedName_; }

 private:
  std::string fixedName_;
};

// #Class makes the token itself the class name text, so renaming a class also changes its
// kClassName.
#define QUILLON_METEO_VALUE(Class, Name, Unit)                               \
  class Class : public ValueClass<Class, MeteoValue> {                       \
   public:                                                                   \
    static constexpr std::string_view kClassName = #Class;                   \
    explicit Class(const Json& raw) : ValueClass(raw, Unit, Name) {}         \
  };

QUILLON_METEO_VALUE(WindDirection, "Wind direction", "\u00b0")
QUILLON_METEO_VALUE(WindSpeed, "Wind speed", "m/s")
QUILLON_METEO_VALUE(Pressure, "Pressure", "hPa")
QUILLON_METEO_VALUE(Humidity, "Humidity", "%")
QUILLON_METEO_VALUE(Temperature, "Temperature", "\u00b0C")
QUILLON_METEO_VALUE(DewPoint, "Dew point", "\u00b0C")
QUILLON_METEO_VALUE(RainAccumulation, "Rain accumulation", "mm")
QUILLON_METEO_VALUE(RainIntensity, "Rain intensity", "mm/h")
QUILLON_METEO_VALUE(RainFlag, "Rain flag", "")

#undef QUILLON_METEO_VALUE

}  // namespace quillon
