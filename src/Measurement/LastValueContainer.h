#pragma once
// The live values and the last hour of history of every instrument: the
// latest record per serial, the device measurement queue, the per-second
// rings and their mirror in buffer.db.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Measurement/BlockingQueue.h"
#include "Measurement/BufferDatabase.h"
#include "Measurement/BufferWindow.h"
#include "Measurement/DeviceBuffer.h"
#include "core/Clock.h"
#include "Measurement/HistorySample.h"
#include "Measurement/Measurement.h"
#include "core/KeyedHash.h"
#include "core/Logger.h"
#include "core/Mutex.h"
#include "core/RenewableThread.h"

namespace quillon {

struct LastValueSettings {
  // Empty: "buffer.db" in the data folder.
  std::filesystem::path db_path;
  // Seconds of history per ring, and the cap of a gap fill.
  long long ttl = 3600;
  // Age beyond which rows are neither replayed nor kept.
  long long db_ttl = 3600;
  std::chrono::milliseconds cleanup_interval{60'000};
  std::chrono::milliseconds flush_interval{5'000};
  // Pause before the start-up replay, so instruments found at start queue up first.
  std::chrono::milliseconds replay_wait{15'000};
  // The one clock for row stamps, gap fill, replay cutoff, pruning and windows.
  // Its wall time; null: the host clock.
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds db_busy_timeout{5'000};
  // Longest wait of a history read for the writer to take what was queued
  // before it; the start-up replay is waited for only this long after the
  // start. Past it a read answers from what the rings hold.
  std::chrono::milliseconds read_wait{100};
  // Records put within this after one are handed on together, so the
  // live-value and history threads wake a few times a second, not once per
  // record: instruments dial at moments of their own, their records come
  // spread over the second, and a wake-up costs more than one record's work.
  // Well within the one-second poll, so a latest record is late by at most this.
  std::chrono::milliseconds live_gather{250};
  // Null: the process logger.
  LoggerClass* log = nullptr;
};

class LastValueContainer {
 public:
  // The process instance, created on first use with the settings given to
  // configure_instance (or the defaults), fully started before it is returned.
  static LastValueContainer& instance();
  // Settings of the process instance; ignored once it exists.
  static void configure_instance(LastValueSettings settings);
  // True once the process instance exists.
  static bool instance_created();

  explicit LastValueContainer(LastValueSettings settings = {});
  ~LastValueContainer();
  LastValueContainer(const LastValueContainer&) = delete;
  LastValueContainer& operator=(const LastValueContainer&) = delete;

  // Stops the threads once what was handed in has reached the rings, then
  // writes the pending rows. Idempotent.
  void stop();

  // Latest record of a serial; std::out_of_range when there is none.
  std::shared_ptr<Measurement> operator[](const std::string& serial) const;
  std::shared_ptr<Measurement> get(const std::string& serial) const;
  std::shared_ptr<Measurement> get(long long serial) const { return get(std::to_string(serial)); }
  // Replaces the latest record at once (the lost-instrument marker goes this
  // way); a record queued before the call never replaces it afterwards.
  void set(const std::string& serial, std::shared_ptr<Measurement> record);

  // The device measurement queue: never blocks. A record whose results are
  // pending (Measurement::decode_setup) is parsed on the live-value thread.
  // The record's history stamp
  // is `measured_at` when given (the polling round reads `now()` as it
  // starts), else the clock on the caller's thread.
  void put(std::shared_ptr<Measurement> record, std::optional<double> measured_at = std::nullopt);
  // The same for a polling round's replies: the record is made, and parsed,
  // on the live-value thread. Never blocks.
  void put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at = std::nullopt);
  // The one clock of the history: row stamps, gap fill, cutoffs, windows.
  double now() const { return clock_->wall(); }
  // One history second; a null value is a gap second. Without a stamp, the
  // container's clock stamps it now. Never blocks.
  void putBuffer(std::shared_ptr<const Measurement> value, const std::string& serial,
                 std::optional<double> timestamp = std::nullopt);
  // The same for numbers already taken from a record (and for tests).
  void put_sample(std::optional<HistorySample> sample, const std::string& serial,
                  std::optional<double> timestamp = std::nullopt);
  // The instrument is lost: its next item after the items already handed in
  // fills the missed seconds with gaps. Never blocks.
  void disconnected(const std::string& serial);

  // Serials that have a ring, in the order the rings were made.
  std::vector<std::string> known_serials() const;
  // The serial's history once every item queued before the call is in its
  // ring, waiting at most `read_wait`; empty when the serial has no ring.
  std::optional<BufferWindow> get_buffer_window(const std::string& serial, long long max_count = 3600,
                                                WindowParts parts = {}) const;
  // The same slots read in place (DeviceBuffer::view_window): `visit` runs
  // with the ring held for reading. False, with no visit, for a serial that
  // has no ring.
  bool view_buffer_window(const std::string& serial, long long max_count,
                          const std::function<void(const WindowView&)>& visit) const;

  // The cleaning pass: flush, prune rows older than db_ttl, empty the log.
  // Runs at start and on the cleaner thread only, never on the writer; the
  // cleaner then asks the writer to drop the expired rings.
  void _cleanup();
  // Writes every pending row as one batch.
  void _flush_pending_db_rows();

  const std::filesystem::path& db_path() const { return db_path_; }
  std::size_t pending_row_count() const;
  // Serials with a ring right now (tests and diagnostics; no wait).
  std::size_t ring_count() const;
  // Cleaning passes ended so far: the one at creation, then the cleaner's.
  std::size_t cleaning_passes() const { return cleaning_passes_.load(); }
  // True once the start-up replay has ended and the writer runs.
  bool replay_done() const;

 private:
  struct HistoryItem {
    std::optional<HistorySample> sample;
    std::string serial;
    double ts = 0.0;
    // The serial was lost: its next item fills the missed seconds.
    bool lost = false;
    // No second: the writer drops the rings whose hour has expired.
    bool sweep = false;
  };
  // One entry of the device measurement queue. Everything handed in goes
  // this one way, so a loss never overtakes a record queued before it.
  struct LiveItem {
    // A device record: its history second and, unless a newer record was
    // set directly meanwhile, the latest record.
    std::shared_ptr<Measurement> record;
    std::uint64_t order = 0;
    // Otherwise a history item as it is: rare (a gap, a loss, a sweep), so
    // kept apart, and a record's entry is a few words the queue moves.
    std::unique_ptr<HistoryItem> history;
    // The record's history stamp.
    double ts = 0.0;
    // Or the replies the record is still to be made of.
    std::unique_ptr<Measurement::Args> round{};
  };

  void loadObjects(std::vector<BufferRow> rows);
  void _put_buffer();
  void handle_item(HistoryItem& item);
  // On the writer: the header's row text, made again only when the serial's header changes.
  const std::string& header_text_of(const std::string& serial, const SharedHeader& header);
  // Makes `record` the latest of its serial; its history item goes to `history`.
  void apply_record(std::shared_ptr<Measurement> record, std::uint64_t order, double ts,
                    std::vector<HistoryItem>& history);
  // The record made of a round's replies; null, with the failure logged,
  // when it cannot be made.
  std::shared_ptr<Measurement> record_of(Measurement::Args& round);
  void count_item_put();
  // Gap seconds from the serial's last stored second up to `first_ts`, the
  // stamp of its first new item.
  void deviceConnected(const std::string& serial, double first_ts);
  void Load_Devices_Loop();
  void _cleanup_loop();
  void _db_flush_loop();
  std::shared_ptr<DeviceBuffer> ring_for(const std::string& serial, bool create);
  // The serial's ring once the writer has caught up (see get_buffer_window).
  std::shared_ptr<DeviceBuffer> ring_to_read(const std::string& serial) const;
  // On the writer: the rings of instruments that are away and whose newest
  // second has left the hour are dropped, with their lost-instrument marker.
  void drop_expired_rings();
  // Waits for the replay to end (at most until `read_wait` after the start)
  // and, with `drain`, up to `read_wait` for the writer to finish the items
  // put so far.
  void wait_for_writer(bool drain) const;
  bool is_initialised(const std::string& serial) const;
  void mark_initialised(const std::string& serial, bool initialised);
  // Waits for `period` or stop; true when stopping.
  bool pause(std::chrono::milliseconds period);
  bool stopping() const { return stopping_.load(); }

  const LastValueSettings settings_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const std::shared_ptr<Clock> clock_;
  LoggerClass& log_;
  std::filesystem::path db_path_;

  // Each lock below is a leaf unless it says what may be taken after it.
  mutable Mutex lastval_mutex_;
  KeyedStringMap<std::shared_ptr<Measurement>> lastval_ QUILLON_GUARDED_BY(lastval_mutex_);
  // Per serial, the last order number handed out before its latest direct set:
  // queued records up to it are older than that set.
  KeyedStringMap<std::uint64_t> set_after_order_ QUILLON_GUARDED_BY(lastval_mutex_);
  std::atomic<std::uint64_t> last_order_{0};

  BlockingQueue<LiveItem> Queue_;
  BlockingQueue<HistoryItem> putBufferQueue_;

  // Read and written by the writer thread only; a lock for the readers' sake.
  mutable Mutex initialised_mutex_;
  std::set<std::string> devicesInitiallized_ QUILLON_GUARDED_BY(initialised_mutex_);

  // The writer thread's own: per serial, the last header and its row text.
  struct HeaderText {
    SharedHeader header;
    std::string text;
  };
  KeyedStringMap<HeaderText> header_texts_;

  mutable Mutex dev_buf_lock_;
  KeyedStringMap<std::shared_ptr<DeviceBuffer>> device_buffers_ QUILLON_GUARDED_BY(dev_buf_lock_);
  std::vector<std::string> ring_order_ QUILLON_GUARDED_BY(dev_buf_lock_);

  // One flush at a time; the pending rows' lock may be taken after it.
  Mutex flush_lock_;
  mutable Mutex pending_db_lock_ QUILLON_ACQUIRED_AFTER(flush_lock_);
  std::vector<BufferRow> pending_db_rows_ QUILLON_GUARDED_BY(pending_db_lock_);

  // Locks itself; set once by the constructor.
  std::unique_ptr<BufferDatabase> db_;

  // Items put and items the writer has finished, for the window's drain wait.
  mutable Mutex progress_mutex_;
  mutable std::condition_variable progress_;
  std::uint64_t items_put_ QUILLON_GUARDED_BY(progress_mutex_) = 0;
  std::uint64_t items_done_ QUILLON_GUARDED_BY(progress_mutex_) = 0;
  bool replay_done_ QUILLON_GUARDED_BY(progress_mutex_) = false;

  Mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> cleaning_passes_{0};
  // Taken first by stop(); every other lock may be taken after it.
  Mutex stop_mutex_;
  bool stopped_ QUILLON_GUARDED_BY(stop_mutex_) = false;

  // Renewed once departed instruments' history is dropped (see drop_expired_rings).
  RenewableThread writer_thread_{[this] { _put_buffer(); }};
  std::thread cleanup_thread_;
  RenewableThread db_flush_thread_{[this] { _db_flush_loop(); }};
  RenewableThread consumer_thread_{[this] { Load_Devices_Loop(); }};
};

}  // namespace quillon
