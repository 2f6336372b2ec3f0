#pragma once
// One instrument's last hour: a ring of per-second slots, each a time stamp
// and one number per column, in three namespaces (results, averaged results,
// spectrum bands). One writer (the history writer), many window readers.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Measurement/BufferWindow.h"
#include "Measurement/HistorySample.h"
#include "Measurement/RingCol.h"
#include "Measurement/WindowView.h"
#include "core/Clock.h"
#include "core/SharedMutex.h"

namespace quillon {

// Once named _DeviceBuffer.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t capacity = kHistoryCapacity, long long ttl = 3600,
                         std::shared_ptr<Clock> clock = nullptr);  // wall time; null: the host clock

  // A slot from a record's numbers, stamped `ts`.
  void append(const HistorySample& m, double ts);
  // A gap slot: no value in any column.
  void append_none(double ts);
  // Stamp of the slot claimed last, real or gap; empty before the first.
  std::optional<double> last_timestamp() const;

  // The newest slots, at most max_count including the silent seconds up to
  // the clock's now. A negative count reads as 0. Columns of the kinds not
  // in `parts` stay out of it.
  BufferWindow get_window(long long max_count, WindowParts parts = {}) const;
  // The same slots read where they lie: `visit` is called once, with the
  // ring held for reading, and must neither keep the view nor call back
  // into this ring. The history writer waits meanwhile, so a visit does no
  // more than read the view and write its text.
  void view_window(long long max_count, const std::function<void(const WindowView&)>& visit) const;

  std::vector<std::optional<double>> _read_ts_window(std::size_t start, std::size_t n) const;

  // For tests and diagnostics.
  std::size_t count() const;
  std::size_t head() const;
  std::optional<double> last_real_timestamp() const;
  std::size_t column_count() const;
  // Bytes held by the slots that have memory behind them, time stamps included.
  std::size_t slot_bytes() const;

 private:
  WindowView view_of(long long max_count) const QUILLON_REQUIRES_SHARED(lock_);
  std::size_t _advance(double ts) QUILLON_REQUIRES(lock_);
  void _nan_slot(std::size_t idx) QUILLON_REQUIRES(lock_);
  std::size_t _ensure_col(RingColumns& ns, const std::string& name, const std::string& unit) QUILLON_REQUIRES(lock_);
  // The column of the value at `place` of a record, named `prefix` + `name`.
  std::size_t _column_at(RingColumns& ns, std::size_t place, std::string_view prefix, const std::string& name,
                         const std::string& unit) QUILLON_REQUIRES(lock_);
  void _write(RingColumns& ns, std::size_t column, std::size_t idx, double value) QUILLON_REQUIRES(lock_);
  void _store_values(const std::vector<HistoryValue>& values, RingColumns& ns, std::size_t idx) QUILLON_REQUIRES(lock_);
  void _store_bands(const HistorySpectrum& bands, RingColumns& ns, std::size_t idx) QUILLON_REQUIRES(lock_);
  // Empties the slot in the columns this append did not write.
  void _nan_unwritten(RingColumns& ns, std::size_t idx) const QUILLON_REQUIRES(lock_);

  const std::size_t capacity_;
  const long long ttl_;
  const std::shared_ptr<Clock> clock_;
  // One writer (the history writer) at a time, any number of readers.
  mutable SharedMutex lock_;
  std::size_t head_ QUILLON_GUARDED_BY(lock_) = 0;
  std::size_t count_ QUILLON_GUARDED_BY(lock_) = 0;
  RingCol ts_ QUILLON_GUARDED_BY(lock_);
  double last_ts_ QUILLON_GUARDED_BY(lock_) = kHistoryNaN;
  double last_real_ts_ QUILLON_GUARDED_BY(lock_) = kHistoryNaN;
  RingColumns results_ QUILLON_GUARDED_BY(lock_);
  RingColumns avg_ QUILLON_GUARDED_BY(lock_);
  RingColumns spectrum_ QUILLON_GUARDED_BY(lock_);
  // Shared with the samples that carry it: a second with the header of the
  // one before costs a pointer compare, not a walk through the object.
  SharedHeader header_ QUILLON_GUARDED_BY(lock_);
  MeasurementType context_type_ QUILLON_GUARDED_BY(lock_) = MeasurementType::SOUND;
  std::string device_type_ QUILLON_GUARDED_BY(lock_);
  // Counts the record appends, to tell the columns each one wrote.
  std::uint64_t appends_ QUILLON_GUARDED_BY(lock_) = 0;
};

}  // namespace quillon
