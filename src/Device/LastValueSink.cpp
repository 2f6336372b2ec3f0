/*
 * Forwards each sink call to one LastValueContainer, looked up through store(). The container is
 * either given at construction or fetched from the process on first use and remembered in an
 * atomic pointer, so calls may come from several threads without a lock here.
 */
#include "Device/LastValueSink.h"

#include "Measurement/LastValueContainer.h"

namespace quillon {

LastValueContainer& LastValueSink::store() {
  // The acquire pairs with the release below: a thread that sees the pointer also sees the
  // container behind it fully built.
  if (auto* s = store_.load(std::memory_order_acquire)) return *s;
  LastValueContainer& process = LastValueContainer::instance();
  store_.store(&process, std::memory_order_release);
  return process;
}

void LastValueSink::put(std::shared_ptr<Measurement> record) { store().put(std::move(record)); }

std::optional<double> LastValueSink::history_now() { return store().now(); }

void LastValueSink::put_measured(std::shared_ptr<Measurement> record, double measured_at) {
  store().put(std::move(record), measured_at);
}

void LastValueSink::put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at) {
  store().put_round(std::move(round), measured_at);
}

void LastValueSink::set_latest(const std::string& serial, std::shared_ptr<Measurement> record) {
  store().set(serial, std::move(record));
}

void LastValueSink::putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) {
  store().putBuffer(std::move(value), serial);
}

void LastValueSink::put_gap(const std::string& serial, double stamp) { store().putBuffer(nullptr, serial, stamp); }

void LastValueSink::disconnected(const std::string& serial) { store().disconnected(serial); }

}  // namespace quillon
