#pragma once
// What a device hands to the live-value store. The store lives in a lower
// layer's library but is started above; the composition root wires the real
// adapter in, and until then StandInMeasurementSink takes the records.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Measurement/Measurement.h"

namespace quillon {

class MeasurementSink {
 public:
  virtual ~MeasurementSink() = default;
  // The device measurement queue: one second of the record's serial. Never blocks.
  virtual void put(std::shared_ptr<Measurement> record) = 0;
  // True when the sink finishes the parse of the records it is handed
  // (Measurement::parse) itself: a polling round then decodes only the
  // setup, and the results are parsed on the sink's thread, many records at
  // a time, instead of on every instrument's own thread.
  virtual bool parses_records() const { return false; }
  // The clock the history is stamped with, read by a polling round as it
  // starts; none when the sink keeps no history.
  virtual std::optional<double> history_now() { return std::nullopt; }
  // `put` of a record measured at `measured_at` on that clock.
  virtual void put_measured(std::shared_ptr<Measurement> record, double /*measured_at*/) { put(std::move(record)); }
  // A polling round's replies, made into a record here: a sink that
  // parses records makes it on its own thread, off the polling one. Errors
  // of the making pass to the caller.
  virtual void put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at);
  // Replaces the latest record under `serial`; the history is not touched.
  virtual void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) = 0;
  // A null value marks a gap second, stamped with the current wall-clock time.
  virtual void putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) = 0;
  // A gap second for a round that never began, stamped `stamp` on the
  // history's clock (the second that round would have measured).
  virtual void put_gap(const std::string& serial, double /*stamp*/) { putBuffer(nullptr, serial); }
  // The instrument is lost: its next record fills the missed seconds with gaps.
  virtual void disconnected(const std::string& serial) = 0;
};

// STAND-IN until the live-value store is wired: keeps only the latest record
// per serial (queued records become the latest at once) and counts the rest.
class StandInMeasurementSink : public MeasurementSink {
 public:
  void put(std::shared_ptr<Measurement> record) override;
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override;
  void putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) override;
  void disconnected(const std::string& serial) override;

  std::shared_ptr<Measurement> latest(const std::string& serial) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Measurement>> latest_;
};

// The sink devices use when none is given: a StandInMeasurementSink until the
// composition root installs the store's adapter.
std::shared_ptr<MeasurementSink> default_measurement_sink();
void set_default_measurement_sink(std::shared_ptr<MeasurementSink> sink);

}  // namespace quillon
