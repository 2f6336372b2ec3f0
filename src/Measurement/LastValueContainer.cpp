#include "Measurement/LastValueContainer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "Measurement/HistoryRow.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementHistory.h"
#include "core/Constants.h"
#include "core/Logger.h"
#include "core/Numbers.h"
#include "core/ProcessInstance.h"

namespace quillon {
namespace {

std::filesystem::path default_db_path() { return constants().basePath / "buffer.db"; }

using ProcessLastValues = ProcessInstance<LastValueContainer, LastValueSettings>;

}  // namespace

LastValueContainer& LastValueContainer::instance() {
  return ProcessLastValues::get([](const LastValueSettings& settings) { return new LastValueContainer(settings); });
}

void LastValueContainer::configure_instance(LastValueSettings settings) {
  ProcessLastValues::configure(std::move(settings));
}

bool LastValueContainer::instance_created() { return ProcessLastValues::created(); }

LastValueContainer::LastValueContainer(LastValueSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : host_clock()),
      log_(settings_.log ? *settings_.log : logger()),
      db_path_(settings_.db_path.empty() ? default_db_path() : settings_.db_path) {
  db_ = std::make_unique<BufferDatabase>(db_path_.string(), log_, settings_.db_busy_timeout);
  std::vector<BufferRow> rows = db_->rows_after(clock_->wall() - static_cast<double>(settings_.db_ttl));
  try {
    writer_thread_.start([this, rows = std::move(rows)]() mutable { loadObjects(std::move(rows)); });
    log_.info("general", "init _cleanup lvc start");
    _cleanup();
    ++cleaning_passes_;
    log_.info("general", "init _cleanup lvc end");
    cleanup_thread_ = std::thread([this] { _cleanup_loop(); });
    db_flush_thread_.start();
    consumer_thread_.start();
  } catch (...) {
    stop();
    throw;
  }
}

LastValueContainer::~LastValueContainer() { stop(); }

void LastValueContainer::stop() {
  MutexLock stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  {
    MutexLock lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    // A waiter between its predicate and its sleep must see stopping_.
    MutexLock lock(progress_mutex_);
  }
  progress_.notify_all();
  // Records already handed in still reach the rings and the rows: the
  // consumer drains its queue into the history queue, the writer drains that.
  Queue_.close();
  consumer_thread_.join();
  putBufferQueue_.close();
  writer_thread_.join();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  db_flush_thread_.join();
  // What the writer handled must not be lost with the process.
  try {
    _flush_pending_db_rows();
  } catch (const std::exception& e) {
    log_.error("Error batch saving to database:", e.what());
  }
}

bool LastValueContainer::pause(std::chrono::milliseconds period) {
  MutexLock lock(wake_mutex_);
  return lock.wait_for(wake_, period, [&] { return stopping_.load(); });
}

// ---- latest records and the device measurement queue ----

std::shared_ptr<Measurement> LastValueContainer::operator[](const std::string& serial) const { return get(serial); }

std::shared_ptr<Measurement> LastValueContainer::get(const std::string& serial) const {
  MutexLock lock(lastval_mutex_);
  auto it = lastval_.find(serial);
  if (it == lastval_.end()) throw std::out_of_range("no latest record for serial " + serial);
  return it->second;
}

void LastValueContainer::set(const std::string& serial, std::shared_ptr<Measurement> record) {
  std::shared_ptr<Measurement> replaced;  // destroyed after the lock is released
  MutexLock lock(lastval_mutex_);
  replaced = std::exchange(lastval_[serial], std::move(record));
  set_after_order_[serial] = last_order_.load();
}

void LastValueContainer::put(std::shared_ptr<Measurement> record, std::optional<double> measured_at) {
  const std::uint64_t order = last_order_.fetch_add(1) + 1;
  Queue_.put(LiveItem{std::move(record), order, {}, measured_at ? *measured_at : clock_->wall()});
}

void LastValueContainer::put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at) {
  if (!round) throw std::invalid_argument("empty round for the device measurement queue");
  const std::uint64_t order = last_order_.fetch_add(1) + 1;
  Queue_.put(LiveItem{nullptr, order, {}, measured_at ? *measured_at : clock_->wall(), std::move(round)});
}

std::shared_ptr<Measurement> LastValueContainer::record_of(Measurement::Args& round) {
  // One that does not parse is neither the latest nor a second of history,
  // as if it had never come.
  try {
    auto record = std::make_shared<Measurement>(std::move(round));
    record->parse();
    return record;
  } catch (const std::exception& e) {
    log_.warning("Parse fail");
    log_.error(e.what());
    return nullptr;
  }
}

void LastValueContainer::apply_record(std::shared_ptr<Measurement> record, std::uint64_t order, double ts,
                                      std::vector<HistoryItem>& history) {
  if (!record) throw std::invalid_argument("empty record in the device measurement queue");
  if (record->results_pending()) {
    // A record whose results were left to parse here: one that does not
    // parse is neither the latest nor a second of history, as if it had
    // never come.
    try {
      record->parse();
    } catch (const std::exception& e) {
      log_.warning("Parse fail");
      log_.error(e.what());
      return;
    }
  }
  std::string serial = history_serial_of(*record);
  // Its numbers are taken before any request can see it.
  HistoryItem second{history_sample_of(*record), serial, ts};
  count_item_put();
  history.push_back(std::move(second));
  // The record it replaces is destroyed after the lock is released, so
  // readers of the latest records never wait for that.
  std::shared_ptr<Measurement> replaced;
  MutexLock lock(lastval_mutex_);
  auto set_after = set_after_order_.find(serial);
  // A record older than the latest direct set (the lost marker) is history only.
  if (set_after != set_after_order_.end() && order <= set_after->second) return;
  replaced = std::exchange(lastval_[serial], std::move(record));
}

void LastValueContainer::Load_Devices_Loop() {
  std::vector<HistoryItem> history;
  // Both vectors keep their room from one gather to the next.
  std::vector<LiveItem> batch;
  for (Queue_.take_all(settings_.live_gather, batch); !batch.empty(); Queue_.take_all(settings_.live_gather, batch)) {
    for (auto& item : batch) {
      try {
        if (item.round) {
          if (auto record = record_of(*item.round)) apply_record(std::move(record), item.order, item.ts, history);
        } else if (item.order != 0) {
          apply_record(std::move(item.record), item.order, item.ts, history);
        } else if (item.history) {
          history.push_back(std::move(*item.history));
        }
      } catch (const std::exception& e) {
        log_.error(e.what());
      } catch (...) {
        log_.error("unknown error in the device measurement queue");
      }
    }
    putBufferQueue_.put_all(history);
    if (consumer_thread_.renewed_here()) {
      log_.info("general", "live values handed to a fresh thread");
      return;
    }
  }
}

void LastValueContainer::putBuffer(std::shared_ptr<const Measurement> value, const std::string& serial,
                                   std::optional<double> timestamp) {
  std::optional<HistorySample> sample;
  if (value) sample = history_sample_of(*value);
  put_sample(std::move(sample), serial, timestamp);
}

void LastValueContainer::put_sample(std::optional<HistorySample> sample, const std::string& serial,
                                    std::optional<double> timestamp) {
  HistoryItem second{std::move(sample), serial, timestamp ? *timestamp : clock_->wall()};
  count_item_put();
  Queue_.put(LiveItem{nullptr, 0, std::make_unique<HistoryItem>(std::move(second))});
}

void LastValueContainer::count_item_put() {
  MutexLock lock(progress_mutex_);
  ++items_put_;
}

void LastValueContainer::disconnected(const std::string& serial) {
  count_item_put();
  Queue_.put(LiveItem{nullptr, 0, std::make_unique<HistoryItem>(HistoryItem{std::nullopt, serial, 0.0, true})});
}

bool LastValueContainer::is_initialised(const std::string& serial) const {
  MutexLock lock(initialised_mutex_);
  return devicesInitiallized_.count(serial) != 0;
}

void LastValueContainer::mark_initialised(const std::string& serial, bool initialised) {
  MutexLock lock(initialised_mutex_);
  if (initialised)
    devicesInitiallized_.insert(serial);
  else
    devicesInitiallized_.erase(serial);
}

// ---- rings ----

std::shared_ptr<DeviceBuffer> LastValueContainer::ring_for(const std::string& serial, bool create) {
  MutexLock lock(dev_buf_lock_);
  auto it = device_buffers_.find(serial);
  if (it != device_buffers_.end()) return it->second;
  if (!create) return nullptr;
  auto ring = std::make_shared<DeviceBuffer>(kHistoryCapacity, settings_.ttl, clock_);
  device_buffers_.emplace(serial, ring);
  ring_order_.push_back(serial);
  return ring;
}

void LastValueContainer::drop_expired_rings() {
  // Expired: nothing of the ring is inside the hour any more, so a window
  // would be gaps only, as after a restart, which replays no older row.
  const double oldest_kept = clock_->wall() - static_cast<double>(settings_.ttl);
  std::vector<std::string> dropped;
  {
    MutexLock lock(dev_buf_lock_);
    for (auto it = device_buffers_.begin(); it != device_buffers_.end();) {
      const auto last = it->second->last_timestamp();
      if (!is_initialised(it->first) && (!last || *last < oldest_kept)) {
        dropped.push_back(it->first);
        header_texts_.erase(it->first);
        it = device_buffers_.erase(it);
      } else {
        ++it;
      }
    }
    if (dropped.empty()) return;
    std::erase_if(ring_order_, [&](const std::string& serial) {
      return std::find(dropped.begin(), dropped.end(), serial) != dropped.end();
    });
  }
  MutexLock lock(lastval_mutex_);
  for (const auto& serial : dropped) {
    auto latest = lastval_.find(serial);
    // Only the marker of a lost instrument; a returned one keeps its record.
    if (latest != lastval_.end() && latest->second && latest->second->disconnected()) {
      lastval_.erase(latest);
      set_after_order_.erase(serial);
    }
  }
  log_.info("general", "history of " + std::to_string(dropped.size()) + " departed instruments dropped");
  // The database pages cached while they were polled go with them.
  db_->release_cache();
  // The rings' chunks are small blocks that the allocator would otherwise
  // keep for itself; the memory goes back to the system with its instruments.
  give_free_heap_back();
  // So do the blocks the threads that served them keep cached: each of these
  // threads passes its work to a fresh one at its next pass (the live-value
  // thread with the next item, the database flusher within its interval).
  writer_thread_.request_renewal();
  consumer_thread_.request_renewal();
  db_flush_thread_.request_renewal();
  log_.renew_flusher();
}

std::size_t LastValueContainer::ring_count() const {
  MutexLock lock(dev_buf_lock_);
  return device_buffers_.size();
}

void LastValueContainer::wait_for_writer(bool drain) const {
  MutexLock lock(progress_mutex_);
  const std::uint64_t ticket = items_put_;
  // The replay is waited for only within `read_wait` of the start: later
  // reads in its pause answer at once, however many serials a request names.
  if (!lock.wait_until(progress_, started_ + settings_.read_wait, [&] {
        progress_mutex_.assert_held();
        return replay_done_ || stopping();
      }))
    return;
  if (drain) {
    lock.wait_for(progress_, settings_.read_wait, [&] {
      progress_mutex_.assert_held();
      return items_done_ >= ticket || stopping();
    });
  }
}

std::vector<std::string> LastValueContainer::known_serials() const {
  wait_for_writer(false);
  MutexLock lock(dev_buf_lock_);
  return ring_order_;
}

std::shared_ptr<DeviceBuffer> LastValueContainer::ring_to_read(const std::string& serial) const {
  wait_for_writer(true);
  MutexLock lock(dev_buf_lock_);
  auto it = device_buffers_.find(serial);
  return it == device_buffers_.end() ? nullptr : it->second;
}

std::optional<BufferWindow> LastValueContainer::get_buffer_window(const std::string& serial, long long max_count,
                                                                  WindowParts parts) const {
  const auto ring = ring_to_read(serial);
  if (!ring) return std::nullopt;
  return ring->get_window(max_count, parts);
}

bool LastValueContainer::view_buffer_window(const std::string& serial, long long max_count,
                                            const std::function<void(const WindowView&)>& visit) const {
  const auto ring = ring_to_read(serial);
  if (!ring) return false;
  ring->view_window(max_count, visit);
  return true;
}

bool LastValueContainer::replay_done() const {
  MutexLock lock(progress_mutex_);
  return replay_done_;
}

// ---- start-up replay and the history writer ----

void LastValueContainer::loadObjects(std::vector<BufferRow> rows) {
  if (!pause(settings_.replay_wait)) {
    for (const auto& row : rows) {
      if (stopping()) break;
      std::optional<HistorySample> sample;
      try {
        sample = decode_history_row(row.value);
      } catch (const std::exception& e) {
        log_.error("Cannot decode startup buffer entry for " + row.serial + ":", e.what());
        continue;
      }
      try {
        // The map lock only for the look-up: reads meanwhile answer from
        // what has been replayed so far.
        auto ring = ring_for(row.serial, true);
        if (sample) ring->append(*sample, row.timestamp);
        else ring->append_none(row.timestamp);
      } catch (const std::exception& e) {
        log_.error("Error loading startup buffer entry for " + row.serial + ": " + e.what());
      }
    }
  }
  rows.clear();
  rows.shrink_to_fit();
  log_.info("general", "objets loaded into buffer db");
  {
    MutexLock lock(progress_mutex_);
    replay_done_ = true;
  }
  progress_.notify_all();
  _put_buffer();
}

void LastValueContainer::_put_buffer() {
  while (auto item = putBufferQueue_.take()) {
    try {
      handle_item(*item);
    } catch (const std::exception& e) {
      log_.error("Error in history writer:", e.what());
    } catch (...) {
      log_.error("Error in history writer: unknown error");
    }
    {
      MutexLock lock(progress_mutex_);
      ++items_done_;
    }
    progress_.notify_all();
    if (writer_thread_.renewed_here()) return;
  }
}

void LastValueContainer::handle_item(HistoryItem& item) {
  if (item.sweep) {
    drop_expired_rings();
    return;
  }
  if (item.lost) {
    mark_initialised(item.serial, false);
    return;
  }
  if (!is_initialised(item.serial)) {
    // A failed gap fill is retried with the serial's next item; this item
    // still gets its slot and its row.
    try {
      deviceConnected(item.serial, item.ts);
      mark_initialised(item.serial, true);
    } catch (const std::exception& e) {
      log_.error("Error filling history gap for " + item.serial + ":", e.what());
    }
  }
  auto ring = ring_for(item.serial, true);
  try {
    BufferRow row{item.serial, item.ts,
                  item.sample ? encode_history_sample(*item.sample, header_text_of(item.serial, item.sample->header))
                              : history_gap_marker()};
    MutexLock lock(pending_db_lock_);
    pending_db_rows_.push_back(std::move(row));
  } catch (const std::exception& e) {
    log_.error("Error preparing buffer data: " + std::string(e.what()));
  }
  if (item.sample) ring->append(*item.sample, item.ts);
  else ring->append_none(item.ts);
}

const std::string& LastValueContainer::header_text_of(const std::string& serial, const SharedHeader& header) {
  auto& known = header_texts_[serial];
  if (!known.header.same_object(header)) known = {header, history_header_text(*header)};
  return known.text;
}

void LastValueContainer::deviceConnected(const std::string& serial, double first_ts) {
  // No flush, prune or checkpoint here: those belong to the cleaner thread,
  // so a join never holds up the writer behind the database.
  log_.info("general", "lvc add device " + serial);
  auto ring = ring_for(serial, false);
  if (!ring) return;
  auto last = ring->last_timestamp();
  if (!last) return;
  const double now = first_ts;
  // The wall seconds strictly between the last stored second and the new
  // item's own: a gap never shares a second with a record.
  const double silent = std::floor(now) - std::floor(*last) - 1.0;
  long long missing;
  if (std::isnan(silent)) missing = 0;
  else if (silent >= static_cast<double>(settings_.ttl)) missing = settings_.ttl;
  else if (silent <= 0) missing = static_cast<long long>(std::max(silent, -9.0e18));
  else missing = static_cast<long long>(silent);
  log_.info("general", "missing " + std::to_string(missing) + " in buffer for " + serial +
                               ", dbg vals n:" + double_text(now) + " lts:" + double_text(*last));
  if (missing <= 0) return;
  std::vector<BufferRow> rows;
  rows.reserve(static_cast<std::size_t>(missing));
  for (long long i = 0; i < missing; ++i) {
    double ts = *last + static_cast<double>(i) + 1.0;
    ring->append_none(ts);
    rows.push_back({serial, ts, history_gap_marker()});
  }
  MutexLock lock(pending_db_lock_);
  pending_db_rows_.insert(pending_db_rows_.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
}

// ---- database maintenance ----

std::size_t LastValueContainer::pending_row_count() const {
  MutexLock lock(pending_db_lock_);
  return pending_db_rows_.size();
}

void LastValueContainer::_flush_pending_db_rows() {
  // One flush at a time: a caller that finds the rows already taken by the
  // flusher returns only once they are in the database.
  MutexLock flushing(flush_lock_);
  std::vector<BufferRow> batch;
  {
    MutexLock lock(pending_db_lock_);
    if (pending_db_rows_.empty()) return;
    batch.swap(pending_db_rows_);
  }
  try {
    db_->insert_batch(batch);
  } catch (const std::exception& e) {
    log_.error("Error batch saving to database: " + std::string(e.what()));
  }
}

void LastValueContainer::_cleanup() {
  _flush_pending_db_rows();
  db_->delete_before(clock_->wall() - static_cast<double>(settings_.db_ttl));
  // The writer alone appends to the rings, so it drops them too: an item
  // for a serial never lands in a ring that has just left the map.
  count_item_put();
  HistoryItem sweep;
  sweep.sweep = true;
  Queue_.put(LiveItem{nullptr, 0, std::make_unique<HistoryItem>(std::move(sweep))});
}

void LastValueContainer::_cleanup_loop() {
  do {
    try {
      _cleanup();
    } catch (const std::exception& e) {
      log_.error("Error cleaning buffer db:", e.what());
    } catch (...) {
      log_.error("Error cleaning buffer db: unknown error");
    }
    ++cleaning_passes_;
  } while (!pause(settings_.cleanup_interval));
}

void LastValueContainer::_db_flush_loop() {
  while (!pause(settings_.flush_interval)) {
    if (db_flush_thread_.renewed_here()) return;
    try {
      _flush_pending_db_rows();
    } catch (const std::exception& e) {
      log_.error("Error batch saving to database:", e.what());
    } catch (...) {
      log_.error("Error batch saving to database: unknown error");
    }
  }
}

}  // namespace quillon
