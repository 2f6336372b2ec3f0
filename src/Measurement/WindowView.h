#pragma once
// The newest slots of one instrument's history ring, read where they lie: a
// long reply is written straight from the ring, with no copy of its numbers.
// A view lives only within DeviceBuffer::view_window's call, which holds the
// ring for reading meanwhile.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "Measurement/RingCol.h"
#include "core/JsonText.h"
#include "core/KeyedHash.h"

namespace quillon {

// One kind of column of a ring (results, averaged results or spectrum
// bands), in the order the columns first came.
struct RingColumns {
  std::vector<RingCol> rings;
  std::vector<std::string> names;
  std::vector<std::string> units;
  KeyedStringMap<std::size_t> index;
  // The writer's own: the column each place of the last record went to
  // (its values come in the same order every second, so a place's column
  // is found by one comparison of names), and the append that last wrote
  // each column.
  std::vector<std::size_t> places;
  std::vector<std::uint64_t> written_in;
};

struct WindowView {
  // Slots in the window, the silent seconds up to now included.
  long long count = 0;
  // The ring's index of the oldest slot, and how many slots come from the
  // ring; the rest, up to count, are silent seconds.
  std::size_t start = 0;
  std::size_t stored = 0;
  const RingCol* timestamps = nullptr;
  const RingColumns* results = nullptr;
  const RingColumns* averaged = nullptr;
  const RingColumns* spectrum = nullptr;
  const Json* header = nullptr;
  MeasurementType context_type = MeasurementType::SOUND;
  const std::string* device_type = nullptr;
  std::optional<double> last_real_ts;

  bool is_empty() const { return count == 0; }
  // Calls visit(values, length) for the runs of slots of `ring` in the
  // window, oldest first; values is null for a run with no value, the
  // silent seconds included (see RingCol::for_each_run).
  template <class Visit>
  void for_each_run(const RingCol& ring, Visit&& visit) const {
    ring.for_each_run(start, stored, visit);
    if (count > static_cast<long long>(stored)) visit(nullptr, static_cast<std::size_t>(count) - stored);
  }
  // Calls visit(double) for each slot; NaN for a slot with no value.
  template <class Visit>
  void for_each_value(const RingCol& ring, Visit&& visit) const {
    for_each_run(ring, [&visit](const double* values, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) visit(values ? values[i] : kHistoryNaN);
    });
  }
};

}  // namespace quillon
