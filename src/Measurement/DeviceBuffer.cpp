/*
 * Keeps one instrument's history as parallel rings that share a single slot index. An append
 * claims the next slot, writes the columns the record names and empties the rest, so that no
 * number from the ring's previous lap shows through. Reads work out which slots are wanted, plus
 * the silent seconds since the last stamp, and either copy them or lend them to a visitor. Writers
 * hold the lock exclusively and readers share it; the private helpers take no lock and rely on
 * their caller's.
 */
#include "Measurement/DeviceBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/Numbers.h"

namespace quillon {
namespace {

// The trailing space is part of the column name: the first axis of "aw" is stored as "[X] aw".
constexpr std::string_view kAxes[3] = {"[X] ", "[Y] ", "[Z] "};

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

// A capacity of 0 becomes 1, because the slot arithmetic divides by it. A negative ttl becomes 0,
// which turns off trailing silent seconds.
DeviceBuffer::DeviceBuffer(std::size_t capacity, long long ttl, std::shared_ptr<Clock> clock)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      ttl_(std::max<long long>(ttl, 0)),
      clock_(clock ? std::move(clock) : host_clock()),
      ts_(capacity_) {}

// Claims the slot at head_ and returns its index. Once the ring is full, count_ stays at capacity_
// and the oldest slot is reused. The value columns still hold that slot's old numbers, so the
// caller must write or empty every one of them.
std::size_t DeviceBuffer::_advance(double ts) {
  std::size_t idx = head_;
  ts_.write(idx, ts);
  last_ts_ = ts;
  head_ = (head_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
  return idx;
}

void DeviceBuffer::_nan_slot(std::size_t idx) {
  for (RingColumns* ns : {&results_, &avg_, &spectrum_})
    for (auto& col : ns->rings) col.nan_at(idx);
}

// Finds a column by its full name or creates it across all the parallel vectors, which must stay
// the same length. The unit is fixed by the first value seen under that name; a later, different
// unit is ignored.
std::size_t DeviceBuffer::_ensure_col(RingColumns& ns, const std::string& name, const std::string& unit) {
  auto it = ns.index.find(name);
  if (it != ns.index.end()) return it->second;
  ns.rings.emplace_back(capacity_);
  ns.names.push_back(name);
  ns.units.push_back(unit);
  // Zero never equals a running append's number, since append raises appends_ before it stores
  // anything.
  ns.written_in.push_back(0);
  ns.index.emplace(name, ns.rings.size() - 1);
  return ns.rings.size() - 1;
}

// Remembers which column each position in a record used last time, which saves building the
// prefixed name and hashing it. The remembered column is only a guess and counts only if its name
// matches in full; otherwise the lookup runs and the place is pointed at the new column.
std::size_t DeviceBuffer::_column_at(RingColumns& ns, std::size_t place, std::string_view prefix,
                                     const std::string& name, const std::string& unit) {
  if (place < ns.places.size()) {
    // Nearly always the column this place had the second before.
    const std::string& known = ns.names[ns.places[place]];
    // The total length is compared first, which keeps both memcmp calls inside the known name.
    if (known.size() == prefix.size() + name.size() &&
        (prefix.empty() || std::memcmp(known.data(), prefix.data(), prefix.size()) == 0) &&
        std::memcmp(known.data() + prefix.size(), name.data(), name.size()) == 0)
      return ns.places[place];
  }
  const std::size_t column =
      prefix.empty() ? _ensure_col(ns, name, unit) : _ensure_col(ns, std::string(prefix) + name, unit);
  if (place >= ns.places.size()) ns.places.resize(place + 1);
  ns.places[place] = column;
  return column;
}

void DeviceBuffer::_write(RingColumns& ns, std::size_t column, std::size_t idx, double value) {
  ns.rings[column].write(idx, value);
  // Only a slot written in full counts as written; the others are emptied.
  ns.written_in[column] = appends_;
}

// Spreads a list over up to three axis columns and ignores further elements. Places count columns,
// not values: after a three-axis value at places 0 to 2, the next value starts at place 3.
void DeviceBuffer::_store_values(const std::vector<HistoryValue>& values, RingColumns& ns, std::size_t idx) {
  std::size_t place = 0;
  for (const auto& v : values) {
    try {
      if (v.value.is_array()) {
        std::size_t axes = std::min<std::size_t>(v.value.size(), 3);
        for (std::size_t i = 0; i < axes; ++i)
          _write(ns, _column_at(ns, place++, kAxes[i], v.name, v.unit), idx, to_ring_number(v.value[i]));
      } else {
        _write(ns, _column_at(ns, place++, {}, v.name, v.unit), idx, to_ring_number(v.value));
      }
    } catch (...) {
      // One bad value must not cost the others their slot.
    }
  }
}

// As _store_values would store the named values the bands stand for.
void DeviceBuffer::_store_bands(const HistorySpectrum& bands, RingColumns& ns, std::size_t idx) {
  // Leaves before the layout is dereferenced.
  if (bands.empty()) return;
  std::size_t place = 0;
  for (const auto& band : *bands.layout) {
    try {
      if (bands.is_list(band)) {
        for (int axis = 0; axis < HistorySpectrum::level_count(band); ++axis)
          _write(ns, _column_at(ns, place++, kAxes[axis], band.label, band_unit()), idx, bands.level(band, axis));
      } else {
        _write(ns, _column_at(ns, place++, {}, band.label, band_unit()), idx, bands.level(band, 0));
      }
    } catch (...) {
      // One bad band must not cost the others their slot.
    }
  }
}

// Compares each column's last append number with the current one, so columns missing from this
// record, or whose write threw, end up empty in this slot.
void DeviceBuffer::_nan_unwritten(RingColumns& ns, std::size_t idx) const {
  for (std::size_t c = 0; c < ns.rings.size(); ++c)
    if (ns.written_in[c] != appends_) ns.rings[c].nan_at(idx);
}

void DeviceBuffer::append(const HistorySample& m, double ts) {
  WriteLock lock(lock_);
  std::size_t idx = _advance(ts);
  // Each column's slot lies in separate memory, so all are requested before the first is written.
  for (const RingColumns* ns : {&results_, &avg_, &spectrum_})
    for (const auto& col : ns->rings) col.prefetch_for_write(idx);
  // Must come before the stores, which stamp their columns with this number, and stay unchanged
  // until _nan_unwritten has compared it.
  ++appends_;
  last_real_ts_ = ts;
  // A record's header is nearly always the very one before.
  if (!header_.same_object(m.header)) header_ = m.header;
  context_type_ = m.measurement_type;
  device_type_ = m.device_type;
  _store_values(m.results, results_, idx);
  _store_values(m.averaged, avg_, idx);
  // Ready-made named values take precedence; the compact bands are used only when there are none.
  if (m.spectrum.empty()) _store_bands(m.bands, spectrum_, idx);
  else _store_values(m.spectrum, spectrum_, idx);
  for (RingColumns* ns : {&results_, &avg_, &spectrum_}) _nan_unwritten(*ns, idx);
}

// Moves the last stamp but not the last real one, and leaves header, types and appends_ as the
// last record set them.
void DeviceBuffer::append_none(double ts) {
  WriteLock lock(lock_);
  std::size_t idx = _advance(ts);
  _nan_slot(idx);
}

std::optional<double> DeviceBuffer::last_timestamp() const {
  ReadLock lock(lock_);
  // NaN stands for "no slot claimed yet".
  if (std::isnan(last_ts_)) return std::nullopt;
  return last_ts_;
}

std::optional<double> DeviceBuffer::last_real_timestamp() const {
  ReadLock lock(lock_);
  if (std::isnan(last_real_ts_)) return std::nullopt;
  return last_real_ts_;
}

std::size_t DeviceBuffer::count() const {
  ReadLock lock(lock_);
  return count_;
}

std::size_t DeviceBuffer::head() const {
  ReadLock lock(lock_);
  return head_;
}

std::size_t DeviceBuffer::column_count() const {
  ReadLock lock(lock_);
  return results_.rings.size() + avg_.rings.size() + spectrum_.rings.size();
}

std::size_t DeviceBuffer::slot_bytes() const {
  ReadLock lock(lock_);
  std::size_t slots = ts_.allocated_slots();
  for (const RingColumns* ns : {&results_, &avg_, &spectrum_})
    for (const auto& col : ns->rings) slots += col.allocated_slots();
  return slots * sizeof(double);
}

std::vector<std::optional<double>> DeviceBuffer::_read_ts_window(std::size_t start, std::size_t n) const {
  ReadLock lock(lock_);
  std::vector<std::optional<double>> out;
  out.reserve(n);
  ts_.read_window(start, n, out);
  return out;
}

namespace {

// The columns of one kind, copied; silent seconds and empty slots as null.
void copy_columns(const WindowView& view, const RingColumns& ns, std::vector<std::string>& cols,
                  KeyedStringMap<HistoryColumn>& data,
                  KeyedStringMap<std::string>& units) {
  cols = ns.names;
  data.reserve(ns.rings.size());
  units.reserve(ns.rings.size());
  for (std::size_t c = 0; c < ns.rings.size(); ++c) {
    HistoryColumn column;
    column.reserve(static_cast<std::size_t>(view.count));
    view.for_each_value(ns.rings[c], [&column](double v) { column.push_back(slot_value(v)); });
    data.emplace(ns.names[c], std::move(column));
    units.emplace(ns.names[c], ns.units[c]);
  }
}

}  // namespace

// Chooses the slots for a request: the newest stored ones followed by the silent seconds, together
// at most max_count. Silent seconds win when room is short. With 10 wanted, 20 stored and 4.7 s of
// silence, trailing is 4 and n_ring 6. The result points into this object, so it is valid only
// while the caller holds the lock.
WindowView DeviceBuffer::view_of(long long max_count) const {
  // A negative or absurd request must never become a size.
  const long long wanted = std::max<long long>(max_count, 0);
  long long n_ring = std::min<long long>(static_cast<long long>(count_), wanted);
  const double now = clock_->wall();
  long long trailing = 0;
  if (!std::isnan(last_ts_)) {
    double silent = std::trunc(now - last_ts_);
    long long gap = 0;
    // The cap is applied before the cast, so a huge clock difference never reaches the integer
    // conversion. A clock behind the last stamp gives no gap.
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
  WindowView view;
  view.count = n_ring + trailing;
  // Steps back n_ring slots from head_, with capacity_ added first because the types are unsigned.
  // With capacity 10, head 2 and 6 slots, the start is (2 + 10 - 6) % 10 = 6. A full ring starts
  // at head_ itself, its oldest slot.
  view.start = (head_ + capacity_ - static_cast<std::size_t>(n_ring) % capacity_) % capacity_;
  view.stored = static_cast<std::size_t>(n_ring);
  view.timestamps = &ts_;
  view.results = &results_;
  view.averaged = &avg_;
  view.spectrum = &spectrum_;
  view.header = &*header_;
  view.context_type = context_type_;
  view.device_type = &device_type_;
  if (!std::isnan(last_real_ts_)) view.last_real_ts = last_real_ts_;
  return view;
}

void DeviceBuffer::view_window(long long max_count, const std::function<void(const WindowView&)>& visit) const {
  ReadLock lock(lock_);
  visit(view_of(max_count));
}

// Copies everything while the lock is held, so the result stays valid after later appends. An
// empty view returns early with header and types but without column names or last_real_ts.
BufferWindow DeviceBuffer::get_window(long long max_count, WindowParts parts) const {
  ReadLock lock(lock_);
  const WindowView view = view_of(max_count);
  if (view.is_empty()) return BufferWindow::empty(*header_, context_type_, device_type_);
  BufferWindow w;
  w.count = view.count;
  w.timestamps.reserve(static_cast<std::size_t>(view.count));
  view.for_each_value(ts_, [&w](double v) { w.timestamps.push_back(slot_value(v)); });
  if (parts.results) copy_columns(view, results_, w.result_cols, w.result_data, w.result_units);
  if (parts.averaged) copy_columns(view, avg_, w.avg_cols, w.avg_data, w.avg_units);
  if (parts.spectrum) copy_columns(view, spectrum_, w.spectrum_cols, w.spectrum_data, w.spectrum_units);
  w.header = *header_;
  w.context_type = context_type_;
  w.device_type = device_type_;
  w.last_real_ts = view.last_real_ts;
  return w;
}

}  // namespace quillon
