#pragma once
// A spectrum's bands as the instrument sends them: two bytes a band, a
// signed count of hundredths, low byte first. The polling thread keeps them
// as bytes; the levels are made where the record is made.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillon {

// The count of hundredths of the band whose first byte is at `at`.
inline std::int16_t spectrum_band_hundredths(std::string_view bandBytes, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(bandBytes[at]) |
                                   (static_cast<unsigned char>(bandBytes[at + 1]) << 8));
}

// Each whole band's level (hundredths / 100) appended to `levels`.
template <class Level>
void append_spectrum_levels(std::string_view bandBytes, std::vector<Level>& levels) {
  for (std::size_t at = 0; at + 1 < bandBytes.size(); at += 2)
    levels.push_back(static_cast<Level>(spectrum_band_hundredths(bandBytes, at) / 100.0));
}

}  // namespace quillon
