#pragma once
// One named column of a history ring: a fixed array of 64-bit numbers,
// NaN where a slot holds no value.
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace quillon {

inline constexpr std::size_t kHistoryCapacity = 3600;
inline constexpr double kHistoryNaN = std::numeric_limits<double>::quiet_NaN();

// Once named _RingCol.
class RingCol {
 public:
  explicit RingCol(std::size_t capacity = kHistoryCapacity) : _data(capacity, kHistoryNaN) {}

  void write(std::size_t idx, double value) { _data[idx] = value; }
  void nan_at(std::size_t idx) { _data[idx] = kHistoryNaN; }

  // n consecutive slots from start on, wrapping past the end; NaN as null.
  // Appends to `out` so a window can add its trailing gap without a copy.
  void read_window(std::size_t start, std::size_t n, std::size_t capacity,
                   std::vector<std::optional<double>>& out) const;

  std::size_t size() const { return _data.size(); }

 private:
  std::vector<double> _data;
};

// Shared by the time-stamp ring and the columns.
void read_ring_window(const std::vector<double>& ring, std::size_t start, std::size_t n,
                      std::vector<std::optional<double>>& out);

}  // namespace quillon
