/*
 * Writes a small binary weather log of bounded length. Construction empties the target, then puts
 * down a fixed header and a JSON description behind its byte length; each later write scales one
 * meteoData to integers and appends them. The record count ties the steps together: it is stored
 * at the front of each record as its index, and it decides when the stream closes, after which
 * write throws.
 */
#include "Device/stations/MeteoFileWriter.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "core/JsonText.h"

namespace quillon {

MeteoFileWriter::MeteoFileWriter(std::string filename_, LocalClock clock)
    : filename(std::move(filename_)), clock_(std::move(clock)) {
  // Must be filled in before add_head, which calls the clock for the description's time stamps.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  // Cleared so that the exception cannot carry an error left by an earlier call; if the stream
  // sets none, EIO stands in.
  errno = 0;
  f_.open(filename, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!f_.is_open()) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot create " + filename);
  }
  add_head();
  count_ = 0;
}

std::string MeteoFileWriter::description(std::chrono::system_clock::time_point when) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // The 30 matches the bytes that write appends after the four-byte counter: 34 in all, less 4.
  Json meteoRecord = {{"RecSize", 30}};
  for (const char* key : {"Temperature", "Pressure", "Humidity", "AvgWindSpeed", "WindDirection", "MaxWindSpeed",
                          "WindDirTotalPuffs", "RainFlag", "Dewpoint", "RainIntensity", "RainAccumulation",
                          "RainDuration"}) {
    meteoRecord[key] = true;
  }
  Json description = {
      {"Filename", filename},
      {"FileDateTime", stamp},
      {"UnitType", 335},
      {"UnitSubtype", 1},
      {"UnitNumber", 1},
      {"SoftwareVersion", 1},
      {"FilesystemVersion", 101},
      {"MeasureStart", stamp},
      {"LoggerStep", 1000},
      {"LoggerRecord", {{"RecSize", 34}, {"TimestampSec", true}}},
      {"Meteo",
       {{"UnitType", 12345},
        {"UnitNumber", 5678},
        {"SoftwareVersion", "1.01a"},
        {"DistributionN", 32},
        {"MeteoRecord", meteoRecord}}},
  };
  // Compact, and pure ASCII: every other character as a \u escape.
  return description.dump(-1, ' ', true);
}

void MeteoFileWriter::add_head() {
  // The explicit lengths keep the zero bytes, at which a plain C string would end. The parts add
  // up to 6 + 4 + 8 + 2 + 12 = 32 bytes.
  ostrelHeader_ = std::string("Ostrel") + std::string("\x1a\x00\x20\x00", 4) + std::string(8, '\0') +
                  std::string("\x02\x00", 2) + std::string(12, '\0');
  f_.write(ostrelHeader_.data(), static_cast<std::streamsize>(ostrelHeader_.size()));
  const std::string text = description(clock_());
  const std::string length = header_length(text);
  f_.write(length.data(), 4);
  f_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!f_) throw std::system_error(EIO, std::generic_category(), "cannot write " + filename);
}

std::string MeteoFileWriter::header_length(const std::string& header) {
  const auto n = static_cast<std::uint32_t>(header.size());
  std::string out(4, '\0');
  // Lowest byte first, whatever the host's byte order: a text of 700 bytes (0x02BC) gives BC 02 00
  // 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::string MeteoFileWriter::convertFloat(double val, int res, int byteNum) {
  const double product = val * static_cast<double>(res);
  // nearbyint in the default rounding mode: an exact half goes to even.
  const double rounded = std::nearbyint(product);
  // Refuses NaN and infinities, and stays below the 64-bit limit of about 9.22e18, beyond which
  // the cast below would be undefined.
  if (!std::isfinite(rounded) || std::fabs(rounded) > 9.0e18) {
    throw std::domain_error("cannot store " + std::to_string(val) + " in the weather logger file");
  }
  const auto l = static_cast<std::int64_t>(rounded);
  std::string out(static_cast<std::size_t>(byteNum), '\0');
  for (int i = 0; i < byteNum; ++i) {
    // From the ninth byte on a shift would reach the width of the type, so the sign is repeated
    // instead. Example: -12.34 with res 10 becomes -123, stored in two bytes as 85 FF.
    const std::int64_t shifted = i < 8 ? (l >> (8 * i)) : (l < 0 ? -1 : 0);
    out[static_cast<std::size_t>(i)] = static_cast<char>(shifted & 0xFF);
  }
  return out;
}

// The whole record is built in memory first, so a value that convertFloat refuses leaves file and
// count as they were. The field widths must keep adding up to kRecordSize, and their order is the
// file's layout.
void MeteoFileWriter::write(const meteoData& data) {
  std::string record;
  record += convertFloat(count_, 1, 4);
  record += convertFloat(data.temp, 10);
  record += convertFloat(data.pressure, 1);
  record += convertFloat(data.humidity, 10);
  record += convertFloat(data.windSpeed, 10);
  record += convertFloat(data.windDir, 1);
  record += convertFloat(data.windSpeed, 10);
  record += std::string(4, '\0');
  record += convertFloat(data.rainFlag ? 1.0 : 0.0, 10);
  record += convertFloat(data.rainIntensivity, 1000);
  record += convertFloat(data.rainAcc, 100, 4);
  record += convertFloat(0, 1, 4);
  record += convertFloat(data.dewPoint, 10);
  if (!f_.is_open()) throw std::runtime_error("I/O operation on closed file " + filename);
  f_.write(record.data(), static_cast<std::streamsize>(record.size()));
  if (!f_) throw std::system_error(EIO, std::generic_category(), "cannot write " + filename);
  ++count_;
  if (count_ >= kMaxRecords) f_.close();
}

}  // namespace quillon
