#include "autoFileDownload/InstrumentLoss.h"

namespace quillon {

std::stop_source InstrumentLoss::begin(const std::string& serial) {
  std::stop_source source;
  std::lock_guard lock(mutex_);
  sources_[serial] = source;
  return source;
}

void InstrumentLoss::end(const std::string& serial, const std::stop_source& source) {
  std::lock_guard lock(mutex_);
  auto found = sources_.find(serial);
  if (found != sources_.end() && found->second == source) sources_.erase(found);
}

std::stop_token InstrumentLoss::token(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto found = sources_.find(serial);
  return found == sources_.end() ? std::stop_token() : found->second.get_token();
}

std::size_t InstrumentLoss::registrations() const {
  std::lock_guard lock(mutex_);
  return sources_.size();
}

}  // namespace quillon
