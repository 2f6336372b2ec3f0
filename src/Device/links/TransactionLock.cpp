#include "Device/links/TransactionLock.h"

#include <stdexcept>

namespace quillon {

void TransactionLock::begin() {
  if (held_by_this_thread()) throw std::logic_error("transaction already held by this thread");
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
  held_.store(true);
}

void TransactionLock::end() {
  if (!held_by_this_thread()) throw std::logic_error("end_transaction without begin_transaction");
  if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
  held_.store(false);
  owner_.store(std::thread::id{});
  mutex_.unlock();
}

bool TransactionLock::held_by_this_thread() const {
  return held_.load() && owner_.load() == std::this_thread::get_id();
}

}  // namespace quillon
