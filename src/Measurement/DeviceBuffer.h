#pragma once
// One instrument's last hour: a ring of per-second slots, each a time stamp
// and one number per column, in three namespaces (results, averaged results,
// spectrum bands). One writer (the history writer), many window readers.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Measurement/BufferWindow.h"
#include "Measurement/HistorySample.h"
#include "Measurement/RingCol.h"
#include "core/Clock.h"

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

  std::vector<std::optional<double>> _read_ts_window(std::size_t start, std::size_t n) const;

  // For tests and diagnostics.
  std::size_t count() const;
  std::size_t head() const;
  std::optional<double> last_real_timestamp() const;
  std::size_t column_count() const;
  // Bytes held by the slots that have memory behind them, time stamps included.
  std::size_t slot_bytes() const;

 private:
  struct Namespace {
    std::vector<RingCol> cols;
    std::vector<std::string> order;
    std::vector<std::string> units;
    std::unordered_map<std::string, std::size_t> index;
  };

  std::size_t _advance(double ts);
  void _nan_slot(std::size_t idx);
  RingCol& _ensure_col(Namespace& ns, const std::string& name, const std::string& unit);
  void _store_values(const std::vector<HistoryValue>& values, Namespace& ns, std::size_t idx);
  void read_namespace(const Namespace& ns, std::size_t start, std::size_t n_ring, std::size_t trailing,
                      std::vector<std::string>& cols, std::unordered_map<std::string, HistoryColumn>& data,
                      std::unordered_map<std::string, std::string>& units) const;

  const std::size_t capacity_;
  const long long ttl_;
  const std::shared_ptr<Clock> clock_;
  mutable std::recursive_mutex lock_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  RingCol ts_;
  double last_ts_ = kHistoryNaN;
  double last_real_ts_ = kHistoryNaN;
  Namespace results_;
  Namespace avg_;
  Namespace spectrum_;
  Json header_ = Json::object();
  MeasurementType context_type_ = MeasurementType::SOUND;
  std::string device_type_;
};

}  // namespace quillon
