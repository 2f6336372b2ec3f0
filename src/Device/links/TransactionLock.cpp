/*
 * Serialises the exchanges on one link with a plain mutex and records its holder, so that a second
 * begin() or a stray end() throws.
 */
#include "Device/links/TransactionLock.h"

#include <stdexcept>

namespace quillon {

void TransactionLock::begin() {
  if (held_by_this_thread()) throw std::logic_error("transaction already held by this thread");
  mutex_.lock();
  // The mutex orders these for other threads; the holder reads its own writes.
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  held_.store(true, std::memory_order_relaxed);
}

void TransactionLock::end() {
  if (!held_by_this_thread()) throw std::logic_error("end_transaction without begin_transaction");
  if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
  held_.store(false, std::memory_order_relaxed);
  owner_.store(std::thread::id{}, std::memory_order_relaxed);
  mutex_.unlock();
}

bool TransactionLock::held_by_this_thread() const {
  // Relaxed reads suffice: owner_ holds a thread's id only between that thread's own begin() and
  // end(), so no other thread can take itself for the holder.
  return held_.load(std::memory_order_relaxed) && owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace quillon
