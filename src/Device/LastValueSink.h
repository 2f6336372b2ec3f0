#pragma once
// Connects the devices to the live-value store: every record, gap second,
// marker record and lost-instrument notice goes to a LastValueContainer.
#include <atomic>
#include <memory>
#include <string>

#include "Device/MeasurementSink.h"

namespace quillon {

class LastValueContainer;

class LastValueSink : public MeasurementSink {
 public:
  // The process instance, created when the first record or notice arrives.
  LastValueSink() = default;
  // A given store (tests, or a root that built its own); it must outlive the sink.
  explicit LastValueSink(LastValueContainer& store) : store_(&store) {}

  void put(std::shared_ptr<Measurement> record) override;
  // The store parses what it takes, on its live-value thread.
  bool parses_records() const override { return true; }
  std::optional<double> history_now() override;
  void put_measured(std::shared_ptr<Measurement> record, double measured_at) override;
  // Queued as it is: the live-value thread makes and parses the record.
  void put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at) override;
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override;
  void putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) override;
  void put_gap(const std::string& serial, double stamp) override;
  void disconnected(const std::string& serial) override;

 private:
  LastValueContainer& store();
  std::atomic<LastValueContainer*> store_{nullptr};
};

}  // namespace quillon
