#pragma once
// The weather logger file in the maker's logger format: a 32-byte header, a
// length-prefixed JSON description, then at most 41 records of 34 bytes.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "Device/stations/MeteoParser.h"

namespace quillon {

class MeteoFileWriter {
 public:
  using LocalClock = std::function<std::chrono::system_clock::time_point()>;

  // Creates or empties the file and writes header and description. Throws
  // std::system_error when the file cannot be opened for writing.
  explicit MeteoFileWriter(std::string filename, LocalClock clock = nullptr);

  // Appends one record; closes the file after the 41st. Throws when the file
  // is closed or a value is not a finite number (nothing written then).
  void write(const meteoData& data);
  // The description text as written ("FileDateTime" from `when`).
  std::string description(std::chrono::system_clock::time_point when) const;

  static std::string header_length(const std::string& header);
  // `val` times `res`, rounded half to even, as `byteNum` little-endian
  // bytes of two's complement (wrapping). Throws std::domain_error.
  static std::string convertFloat(double val, int res = 10, int byteNum = 2);

  static constexpr int kMaxRecords = 41;
  static constexpr int kRecordSize = 34;

  const std::string filename;
  int count() const { return count_; }
  bool closed() const { return !f_.is_open(); }
  const std::string& ostrelHeader() const { return ostrelHeader_; }

 private:
  void add_head();

  std::ofstream f_;
  std::string ostrelHeader_;
  LocalClock clock_;
  int count_ = 0;
};

}  // namespace quillon
