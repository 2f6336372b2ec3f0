// libFuzzer entry of WeatherFuzz.h.
#include "WeatherFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_weather_line(data, size);
  return 0;
}
