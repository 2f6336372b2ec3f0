#include "Measurement/RingCol.h"

#include <cmath>

namespace quillon {

void read_ring_window(const std::vector<double>& ring, std::size_t start, std::size_t n,
                      std::vector<std::optional<double>>& out) {
  const std::size_t capacity = ring.size();
  if (capacity == 0 || n == 0) return;
  start %= capacity;
  if (n > capacity) n = capacity;
  auto take = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      double v = ring[i];
      if (std::isnan(v)) out.emplace_back(std::nullopt);
      else out.emplace_back(v);
    }
  };
  const std::size_t end = start + n;
  if (end <= capacity) {
    take(start, end);
  } else {
    take(start, capacity);
    take(0, end - capacity);
  }
}

void RingCol::read_window(std::size_t start, std::size_t n, std::size_t /*capacity*/,
                           std::vector<std::optional<double>>& out) const {
  read_ring_window(_data, start, n, out);
}

}  // namespace quillon
