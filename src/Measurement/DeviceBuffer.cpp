#include "Measurement/DeviceBuffer.h"

#include <algorithm>
#include <cmath>

#include "core/Numbers.h"

namespace quillon {
namespace {

constexpr const char* kAxes[3] = {"[X]", "[Y]", "[Z]"};

// A number as the ring stores it; NaN for null, "N/A", non-numeric text and
// kinds that are no number.
double to_ring_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (text == "N/A") return kHistoryNaN;
    return parse_double(text).value_or(kHistoryNaN);
  }
  return kHistoryNaN;
}

}  // namespace

DeviceBuffer::DeviceBuffer(std::size_t capacity, long long ttl, std::shared_ptr<Clock> clock)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      ttl_(std::max<long long>(ttl, 0)),
      clock_(clock ? std::move(clock) : host_clock()),
      ts_(capacity_) {}

std::size_t DeviceBuffer::_advance(double ts) {
  std::size_t idx = head_;
  ts_.write(idx, ts);
  last_ts_ = ts;
  head_ = (head_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
  return idx;
}

void DeviceBuffer::_nan_slot(std::size_t idx) {
  for (Namespace* ns : {&results_, &avg_, &spectrum_})
    for (auto& col : ns->cols) col.nan_at(idx);
}

RingCol& DeviceBuffer::_ensure_col(Namespace& ns, const std::string& name, const std::string& unit) {
  auto it = ns.index.find(name);
  if (it != ns.index.end()) return ns.cols[it->second];
  ns.cols.emplace_back(capacity_);
  ns.order.push_back(name);
  ns.units.push_back(unit);
  ns.index.emplace(name, ns.cols.size() - 1);
  return ns.cols.back();
}

void DeviceBuffer::_store_values(const std::vector<HistoryValue>& values, Namespace& ns, std::size_t idx) {
  for (const auto& v : values) {
    try {
      if (v.value.is_array()) {
        std::size_t axes = std::min<std::size_t>(v.value.size(), 3);
        for (std::size_t i = 0; i < axes; ++i) {
          std::string col_name = std::string(kAxes[i]) + " " + v.name;
          _ensure_col(ns, col_name, v.unit).write(idx, to_ring_number(v.value[i]));
        }
      } else {
        _ensure_col(ns, v.name, v.unit).write(idx, to_ring_number(v.value));
      }
    } catch (...) {
      // One bad value must not cost the others their slot.
    }
  }
}

void DeviceBuffer::append(const HistorySample& m, double ts) {
  std::lock_guard lock(lock_);
  std::size_t idx = _advance(ts);
  _nan_slot(idx);
  last_real_ts_ = ts;
  header_ = m.header;
  context_type_ = m.measurement_type;
  device_type_ = m.device_type;
  _store_values(m.results, results_, idx);
  _store_values(m.averaged, avg_, idx);
  _store_values(m.spectrum, spectrum_, idx);
}

void DeviceBuffer::append_none(double ts) {
  std::lock_guard lock(lock_);
  std::size_t idx = _advance(ts);
  _nan_slot(idx);
}

std::optional<double> DeviceBuffer::last_timestamp() const {
  std::lock_guard lock(lock_);
  if (std::isnan(last_ts_)) return std::nullopt;
  return last_ts_;
}

std::optional<double> DeviceBuffer::last_real_timestamp() const {
  std::lock_guard lock(lock_);
  if (std::isnan(last_real_ts_)) return std::nullopt;
  return last_real_ts_;
}

std::size_t DeviceBuffer::count() const {
  std::lock_guard lock(lock_);
  return count_;
}

std::size_t DeviceBuffer::head() const {
  std::lock_guard lock(lock_);
  return head_;
}

std::size_t DeviceBuffer::column_count() const {
  std::lock_guard lock(lock_);
  return results_.cols.size() + avg_.cols.size() + spectrum_.cols.size();
}

std::size_t DeviceBuffer::slot_bytes() const {
  std::lock_guard lock(lock_);
  std::size_t slots = ts_.allocated_slots();
  for (const Namespace* ns : {&results_, &avg_, &spectrum_})
    for (const auto& col : ns->cols) slots += col.allocated_slots();
  return slots * sizeof(double);
}

std::vector<std::optional<double>> DeviceBuffer::_read_ts_window(std::size_t start, std::size_t n) const {
  std::lock_guard lock(lock_);
  std::vector<std::optional<double>> out;
  out.reserve(n);
  ts_.read_window(start, n, out);
  return out;
}

void DeviceBuffer::read_namespace(const Namespace& ns, std::size_t start, std::size_t n_ring, std::size_t trailing,
                                   std::vector<std::string>& cols,
                                   std::unordered_map<std::string, HistoryColumn>& data,
                                   std::unordered_map<std::string, std::string>& units) const {
  cols = ns.order;
  data.reserve(ns.cols.size());
  units.reserve(ns.cols.size());
  for (std::size_t c = 0; c < ns.cols.size(); ++c) {
    HistoryColumn column;
    column.reserve(n_ring + trailing);
    ns.cols[c].read_window(start, n_ring, column);
    column.resize(n_ring + trailing, std::nullopt);
    data.emplace(ns.order[c], std::move(column));
    units.emplace(ns.order[c], ns.units[c]);
  }
}

BufferWindow DeviceBuffer::get_window(long long max_count, WindowParts parts) const {
  std::lock_guard lock(lock_);
  // A negative or absurd request must never become a size.
  const long long wanted = std::max<long long>(max_count, 0);
  long long n_ring = std::min<long long>(static_cast<long long>(count_), wanted);
  const double now = clock_->wall();
  long long trailing = 0;
  if (!std::isnan(last_ts_)) {
    double silent = std::trunc(now - last_ts_);
    long long gap = 0;
    if (silent > 0) gap = silent >= static_cast<double>(ttl_) ? ttl_ : static_cast<long long>(silent);
    if (gap > 0) {
      if (n_ring + gap <= wanted) {
        trailing = gap;
      } else {
        trailing = std::min(gap, wanted);
        n_ring = std::max<long long>(0, wanted - trailing);
      }
    }
  }
  const long long total = n_ring + trailing;
  if (total == 0) return BufferWindow::empty(header_, context_type_, device_type_);

  const std::size_t start = (head_ + capacity_ - static_cast<std::size_t>(n_ring) % capacity_) % capacity_;
  BufferWindow w;
  w.count = total;
  w.timestamps.reserve(static_cast<std::size_t>(total));
  ts_.read_window(start, static_cast<std::size_t>(n_ring), w.timestamps);
  w.timestamps.resize(static_cast<std::size_t>(total), std::nullopt);
  if (parts.results) read_namespace(results_, start, n_ring, trailing, w.result_cols, w.result_data, w.result_units);
  if (parts.averaged) read_namespace(avg_, start, n_ring, trailing, w.avg_cols, w.avg_data, w.avg_units);
  if (parts.spectrum) {
    read_namespace(spectrum_, start, n_ring, trailing, w.spectrum_cols, w.spectrum_data, w.spectrum_units);
  }
  w.header = header_;
  w.context_type = context_type_;
  w.device_type = device_type_;
  if (!std::isnan(last_real_ts_)) w.last_real_ts = last_real_ts_;
  return w;
}

}  // namespace quillon
