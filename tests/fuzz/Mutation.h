#pragma once
// The deterministic mutations of the smoke runs: a few edits per input
// (overwrite a byte, insert a telling piece, erase, repeat a stretch, cut).
#include <cstddef>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace quillon::fuzz {

inline std::string mutate(std::string s, std::mt19937& rng, const std::vector<std::string>& pieces,
                          std::size_t maxSize = 8192) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      case 1: s.insert(pos, pieces[rng() % pieces.size()]); break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 3: s += s.substr(pos, 64); break;
      default: s.resize(pos); break;
    }
    if (s.size() > maxSize) s.resize(maxSize);
  }
  return s;
}

}  // namespace quillon::fuzz
