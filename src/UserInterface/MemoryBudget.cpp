#include "UserInterface/MemoryBudget.h"

#include <algorithm>

#include "UserInterface/RequestSettings.h"
#include "core/JsonText.h"
#include "core/RenewableThread.h"
#include "core/Logger.h"

namespace quillon {

MemoryBudget::MemoryBudget(std::size_t limitBytes, std::string door)
    : limit_(limitBytes), door_(std::move(door)) {}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool MemoryBudget::Reservation::grow(std::size_t bytes, std::chrono::milliseconds wait) {
  if (bytes == 0) return true;
  if (!budget_ || !budget_->take(bytes, wait)) return false;
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Reservation::shrink_to(std::size_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->give(bytes_ - bytes);
  bytes_ = bytes;
}

bool MemoryBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
  MutexLock lock(mutex_);
  // The last eighth is for small reservations only, so a crowd of large
  // requests waiting for room never keeps out the small ones that fit.
  const std::size_t ceiling = bytes <= limit_ / 64 ? limit_ : limit_ - limit_ / 8;
  auto fits = [&] {
    mutex_.assert_held();
    return held_ + bytes <= ceiling;
  };
  if (bytes > ceiling || !lock.wait_for(room_, wait, fits)) {
    ++refusals_;
    const auto now = std::chrono::steady_clock::now();
    if (!loggedFull_ || now - lastFullLog_ >= kFullLogPause) {
      loggedFull_ = true;
      lastFullLog_ = now;
      request_logger().warning(door_ + " memory budget full (" + std::to_string(held_) + " of " +
                               std::to_string(limit_) + " bytes held; " + std::to_string(refusals_) +
                               " refused so far): refusing " + std::to_string(bytes) + " bytes");
    }
    return false;
  }
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return true;
}

void MemoryBudget::give(std::size_t bytes) {
  {
    MutexLock lock(mutex_);
    held_ -= std::min(bytes, held_);
  }
  room_.notify_all();
  // A large request leaves many small blocks free in the heap it used; they
  // go back to the system, so a crowd's requests on many threads do not keep
  // the pages of each heap they passed through.
  if (bytes >= limit_ / 16) give_free_heap_back();
}

std::size_t MemoryBudget::held() const {
  MutexLock lock(mutex_);
  return held_;
}

std::size_t MemoryBudget::peak() const {
  MutexLock lock(mutex_);
  return peak_;
}

std::size_t MemoryBudget::refusals() const {
  MutexLock lock(mutex_);
  return refusals_;
}

std::size_t parsed_json_bytes_bound(std::string_view text) {
  // The value is held twice while it is answered (the request, and the echo
  // the reply carries), and the reply text is made beside them. A value is a
  // node in its list or object each time, with the spare room of a list that
  // grows and what the parser holds while it builds; a text or key is a heap
  // block besides; an object or list holds a block of its own. Measured on
  // the release build: 4 MiB of short texts in a list raise the resident
  // size by some 100 MiB, 4 MiB of numbers by some 75 MiB. Past the count of
  // objects and lists the parser refuses the text before it builds anything.
  constexpr std::size_t kBytesPerValue = 80;
  constexpr std::size_t kBytesPerText = 176;
  constexpr std::size_t kBytesPerContainer = 160;
  std::size_t values = 1;
  std::size_t texts = 0;
  std::size_t containers = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++texts;
    } else if (c == ',' || c == ':') {
      ++values;
    } else if ((c == '[' || c == '{') && containers < kJsonContainerLimit) {
      ++containers;
    }
  }
  // The characters: in the value and its echo, and in the reply text.
  return 3 * text.size() + values * kBytesPerValue + texts * kBytesPerText + containers * kBytesPerContainer;
}

}  // namespace quillon
