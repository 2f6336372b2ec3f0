#include "Measurement/LastValueContainer.h"

#include <cmath>
#include <stdexcept>

#include "Measurement/HistoryRow.h"
#include "Measurement/MeasurementHistory.h"
#include "core/Constants.h"
#include "core/Logger.h"
#include "core/Numbers.h"

namespace quillon {
namespace {

std::filesystem::path default_db_path() { return constants().basePath / "buffer.db"; }

std::mutex& instance_mutex() {
  static std::mutex m;
  return m;
}

LastValueSettings& instance_settings() {
  static LastValueSettings s;
  return s;
}

std::atomic<LastValueContainer*>& instance_slot() {
  static std::atomic<LastValueContainer*> slot{nullptr};
  return slot;
}

}  // namespace

LastValueContainer& LastValueContainer::instance() {
  if (auto* existing = instance_slot().load(std::memory_order_acquire)) return *existing;
  std::lock_guard lock(instance_mutex());
  if (auto* existing = instance_slot().load(std::memory_order_relaxed)) return *existing;
  // Lives until the process ends; its threads may still run at exit.
  auto* created = new LastValueContainer(instance_settings());
  instance_slot().store(created, std::memory_order_release);
  return *created;
}

void LastValueContainer::configure_instance(LastValueSettings settings) {
  std::lock_guard lock(instance_mutex());
  if (!instance_slot().load()) instance_settings() = std::move(settings);
}

bool LastValueContainer::instance_created() { return instance_slot().load() != nullptr; }

LastValueContainer::LastValueContainer(LastValueSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock ? settings_.clock : HistoryClock(wall_clock_seconds)),
      log_(settings_.log ? *settings_.log : logger()),
      db_path_(settings_.db_path.empty() ? default_db_path() : settings_.db_path) {
  db_ = std::make_unique<BufferDatabase>(db_path_.string(), log_, settings_.db_busy_timeout);
  std::vector<BufferRow> rows = db_->rows_after(clock_() - static_cast<double>(settings_.db_ttl));
  try {
    writer_thread_ = std::thread([this, rows = std::move(rows)]() mutable { loadObjects(std::move(rows)); });
    log_.info("general", "init _cleanup lvc start");
    _cleanup();
    ++cleaning_passes_;
    log_.info("general", "init _cleanup lvc end");
    _cleanup_thread = std::thread([this] { _cleanup_loop(); });
    _db_flush_thread = std::thread([this] { _db_flush_loop(); });
    consumer_thread_ = std::thread([this] { Load_Devices_Loop(); });
  } catch (...) {
    stop();
    throw;
  }
}

LastValueContainer::~LastValueContainer() { stop(); }

void LastValueContainer::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard lock(progress_mutex_);
  }
  progress_.notify_all();
  // Records already handed in still reach the rings and the rows: the
  // consumer drains its queue into the history queue, the writer drains that.
  Queue.close();
  if (consumer_thread_.joinable()) consumer_thread_.join();
  putBufferQueue.close();
  for (std::thread* t : {&writer_thread_, &_cleanup_thread, &_db_flush_thread})
    if (t->joinable()) t->join();
  // What the writer handled must not be lost with the process.
  try {
    _flush_pending_db_rows();
  } catch (const std::exception& e) {
    log_.error("Error batch saving to database:", e.what());
  }
}

bool LastValueContainer::pause(std::chrono::milliseconds period) {
  std::unique_lock lock(wake_mutex_);
  return wake_.wait_for(lock, period, [&] { return stopping_.load(); });
}

// ---- latest records and the device measurement queue ----

std::shared_ptr<Measurement> LastValueContainer::operator[](const std::string& serial) const { return get(serial); }

std::shared_ptr<Measurement> LastValueContainer::get(const std::string& serial) const {
  std::lock_guard lock(lastval_mutex_);
  auto it = _lastval.find(serial);
  if (it == _lastval.end()) throw std::out_of_range("no latest record for serial " + serial);
  return it->second;
}

void LastValueContainer::set(const std::string& serial, std::shared_ptr<Measurement> record) {
  std::lock_guard lock(lastval_mutex_);
  _lastval[serial] = std::move(record);
}

void LastValueContainer::put(std::shared_ptr<Measurement> record, std::optional<double> measured_at) {
  Queue.put({std::move(record), measured_at ? *measured_at : clock_()});
}

void LastValueContainer::Load_Devices_Loop() {
  while (auto item = Queue.take()) {
    try {
      if (!item->record) throw std::invalid_argument("empty record in the device measurement queue");
      std::string serial = history_serial_of(*item->record);
      // Its numbers are taken before any request can see it.
      putBuffer(item->record, serial, item->ts);
      set(serial, std::move(item->record));
    } catch (const std::exception& e) {
      log_.error(e.what());
    } catch (...) {
      log_.error("unknown error in the device measurement queue");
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
  HistoryItem item{std::move(sample), serial, timestamp ? *timestamp : clock_()};
  {
    std::lock_guard lock(progress_mutex_);
    ++items_put_;
  }
  putBufferQueue.put(std::move(item));
}

void LastValueContainer::disconnected(const std::string& serial) {
  std::lock_guard lock(initialised_mutex_);
  devicesInitiallized.erase(serial);
}

bool LastValueContainer::is_initialised(const std::string& serial) const {
  std::lock_guard lock(initialised_mutex_);
  return devicesInitiallized.count(serial) != 0;
}

void LastValueContainer::mark_initialised(const std::string& serial) {
  std::lock_guard lock(initialised_mutex_);
  devicesInitiallized.insert(serial);
}

// ---- rings ----

std::shared_ptr<DeviceBuffer> LastValueContainer::ring_for(const std::string& serial, bool create) {
  std::lock_guard lock(_dev_buf_lock);
  auto it = _device_buffers.find(serial);
  if (it != _device_buffers.end()) return it->second;
  if (!create) return nullptr;
  auto ring = std::make_shared<DeviceBuffer>(kHistoryCapacity, settings_.ttl, clock_);
  _device_buffers.emplace(serial, ring);
  ring_order_.push_back(serial);
  return ring;
}

void LastValueContainer::wait_for_writer(bool drain) const {
  std::unique_lock lock(progress_mutex_);
  const std::uint64_t ticket = items_put_;
  // The replay is waited for only within `read_wait` of the start: later
  // reads in its pause answer at once, however many serials a request names.
  if (!progress_.wait_until(lock, started_ + settings_.read_wait, [&] { return replay_done_ || stopping(); }))
    return;
  if (drain) progress_.wait_for(lock, settings_.read_wait, [&] { return items_done_ >= ticket || stopping(); });
}

std::vector<std::string> LastValueContainer::known_serials() const {
  wait_for_writer(false);
  std::lock_guard lock(_dev_buf_lock);
  return ring_order_;
}

std::optional<BufferWindow> LastValueContainer::get_buffer_window(const std::string& serial,
                                                                   long long max_count) const {
  wait_for_writer(true);
  std::shared_ptr<DeviceBuffer> ring;
  {
    std::lock_guard lock(_dev_buf_lock);
    auto it = _device_buffers.find(serial);
    if (it == _device_buffers.end()) return std::nullopt;
    ring = it->second;
  }
  return ring->get_window(max_count);
}

bool LastValueContainer::replay_done() const {
  std::lock_guard lock(progress_mutex_);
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
    std::lock_guard lock(progress_mutex_);
    replay_done_ = true;
  }
  progress_.notify_all();
  _put_buffer();
}

void LastValueContainer::_put_buffer() {
  while (auto item = putBufferQueue.take()) {
    try {
      handle_item(*item);
    } catch (const std::exception& e) {
      log_.error("Error in history writer:", e.what());
    } catch (...) {
      log_.error("Error in history writer: unknown error");
    }
    {
      std::lock_guard lock(progress_mutex_);
      ++items_done_;
    }
    progress_.notify_all();
  }
}

void LastValueContainer::handle_item(HistoryItem& item) {
  if (!is_initialised(item.serial)) {
    // A failed gap fill is retried with the serial's next item; this item
    // still gets its slot and its row.
    try {
      deviceConnected(item.serial, item.ts);
      mark_initialised(item.serial);
    } catch (const std::exception& e) {
      log_.error("Error filling history gap for " + item.serial + ":", e.what());
    }
  }
  auto ring = ring_for(item.serial, true);
  try {
    BufferRow row{item.serial, item.ts, item.sample ? encode_history_sample(*item.sample) : history_gap_marker()};
    std::lock_guard lock(_pending_db_lock);
    _pending_db_rows.push_back(std::move(row));
  } catch (const std::exception& e) {
    log_.error("Error preparing buffer data: " + std::string(e.what()));
  }
  if (item.sample) ring->append(*item.sample, item.ts);
  else ring->append_none(item.ts);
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
  // Whole seconds strictly before the new item's own stamp.
  const double silent = std::ceil(now - *last) - 1.0;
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
  std::lock_guard lock(_pending_db_lock);
  _pending_db_rows.insert(_pending_db_rows.end(), std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
}

// ---- database maintenance ----

std::size_t LastValueContainer::pending_row_count() const {
  std::lock_guard lock(_pending_db_lock);
  return _pending_db_rows.size();
}

void LastValueContainer::_flush_pending_db_rows() {
  // One flush at a time: a caller that finds the rows already taken by the
  // flusher returns only once they are in the database.
  std::lock_guard flushing(_flush_lock);
  std::vector<BufferRow> batch;
  {
    std::lock_guard lock(_pending_db_lock);
    if (_pending_db_rows.empty()) return;
    batch.swap(_pending_db_rows);
  }
  try {
    db_->insert_batch(batch);
  } catch (const std::exception& e) {
    log_.error("Error batch saving to database: " + std::string(e.what()));
  }
}

void LastValueContainer::_cleanup() {
  _flush_pending_db_rows();
  db_->delete_before(clock_() - static_cast<double>(settings_.db_ttl));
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
