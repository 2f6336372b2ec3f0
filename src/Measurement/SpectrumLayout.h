#pragma once
// Where each band of a spectrum stands: its label and the places of its
// level in the spectrum array (three places, one per axis, for a vibration
// band). It depends only on the array's size, its two trailing values, the
// model and the setup, not on the levels.
#include <array>
#include <string>
#include <vector>

namespace quillon {

struct SpectrumBand {
  std::string label;
  std::array<int, 3> at{};
  bool axes = false;
};
using SpectrumLayout = std::vector<SpectrumBand>;

}  // namespace quillon
