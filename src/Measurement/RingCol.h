#pragma once
// One named column of a history ring: 64-bit numbers, NaN where a slot holds
// no value. The slots are kept in chunks that are allocated on their first
// value, so a column costs what it holds rather than a whole hour up front.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace quillon {

inline constexpr std::size_t kHistoryCapacity = 3600;
inline constexpr double kHistoryNaN = std::numeric_limits<double>::quiet_NaN();
// A slot's number as a window copy holds it: null for an empty slot.
inline std::optional<double> slot_value(double v) { return std::isnan(v) ? std::nullopt : std::optional<double>(v); }

// Once named _RingCol.
class RingCol {
 public:
  // Slots per chunk: a little over four minutes of seconds.
  static constexpr std::size_t kChunkSlots = 256;

  explicit RingCol(std::size_t capacity = kHistoryCapacity);

  void write(std::size_t idx, double value);
  // Starts loading what a write at idx looks up first, so that the writes of
  // a record's many columns wait for memory together, not one by one.
  void prefetch_for_write(std::size_t idx) const { __builtin_prefetch(chunks_.data() + idx / kChunkSlots); }
  void nan_at(std::size_t idx);
  double at(std::size_t idx) const;

  // Calls visit(values, length) for the runs of n consecutive slots from
  // start on, wrapping past the end: values is null for a run of slots
  // that hold no value (NaN within a run is an empty slot too).
  template <class Visit>
  void for_each_run(std::size_t start, std::size_t n, Visit&& visit) const {
    if (capacity_ == 0 || n == 0) return;
    start %= capacity_;
    n = std::min(n, capacity_);
    auto run = [&](std::size_t from, std::size_t to) {
      while (from < to) {
        const std::size_t c = from / kChunkSlots;
        const std::size_t end = std::min(to, c * kChunkSlots + chunk_length(c));
        const double* chunk = chunks_[c].get();
        visit(chunk ? chunk + (from - c * kChunkSlots) : nullptr, end - from);
        from = end;
      }
    };
    if (start + n <= capacity_) {
      run(start, start + n);
    } else {
      run(start, capacity_);
      run(0, start + n - capacity_);
    }
  }
  // Calls visit(double) for each of those slots; NaN for one with no value.
  template <class Visit>
  void for_each(std::size_t start, std::size_t n, Visit&& visit) const {
    for_each_run(start, n, [&visit](const double* values, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) visit(values ? values[i] : kHistoryNaN);
    });
  }

  // n consecutive slots from start on, wrapping past the end; NaN as null.
  // Appends to `out` so a window can add its trailing gap without a copy.
  void read_window(std::size_t start, std::size_t n, std::size_t capacity,
                   std::vector<std::optional<double>>& out) const;
  void read_window(std::size_t start, std::size_t n, std::vector<std::optional<double>>& out) const;

  std::size_t size() const { return capacity_; }
  // Slots that have memory behind them (whole chunks).
  std::size_t allocated_slots() const;

 private:
  std::size_t chunk_length(std::size_t chunk) const;

  std::size_t capacity_;
  // Null: every slot of the chunk is NaN.
  std::vector<std::unique_ptr<double[]>> chunks_;
};

}  // namespace quillon
