#include "UserInterface/DoorAdmission.h"

#include <tuple>

#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"
#include "host/ClientClassifier.h"

namespace quillon {

bool has_reserved_share(const std::string& address) {
  for (const char* own : kLoopbackIps) {
    if (address == own) return true;
  }
  return address.starts_with(kHotspotPrefix);
}

DoorAdmission::DoorAdmission(AdmissionLimits limits, std::string door) : limits_(limits), door_(std::move(door)) {}

DoorAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : door_(std::move(other.door_)), id_(other.id_) {
  other.door_.reset();
}

DoorAdmission::Ticket& DoorAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    door_ = std::move(other.door_);
    id_ = other.id_;
    other.door_.reset();
  }
  return *this;
}

void DoorAdmission::Ticket::finished() {
  if (door_) door_->set_finished(id_, true);
}

void DoorAdmission::Ticket::unfinished() {
  if (door_) door_->set_finished(id_, false);
}

void DoorAdmission::Ticket::release() {
  if (!door_) return;
  door_->release(id_);
  door_.reset();
}

template <class Fits>
DoorAdmission::Entries::iterator DoorAdmission::first_to_close(Fits fits) {
  // Remote ones before local ones, then those of the address holding the
  // most places, then the oldest: peers that reopen every closed connection
  // at once then only take places from each other, never from a caller who
  // holds one place while it signs in.
  auto rank = [&](const Entry& e) {
    mutex_.assert_held();
    auto held = perAddress_.find(e.address);
    return std::make_tuple(e.reserved ? 1 : 0, -static_cast<long long>(held == perAddress_.end() ? 0 : held->second),
                           e.unfinishedSince);
  };
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.finished || !fits(it->second)) continue;
    if (chosen == entries_.end() || rank(it->second) < rank(chosen->second)) chosen = it;
  }
  return chosen;
}

void DoorAdmission::forget(Entries::iterator it) {
  const Entry& entry = it->second;
  if (!entry.finished) --unfinished_;
  if (auto held = perAddress_.find(entry.address); held != perAddress_.end() && --held->second == 0) {
    perAddress_.erase(held);
  }
  if (!entry.reserved) {
    --remote_;
    auto mine = perRemoteAddress_.find(entry.address);
    if (mine != perRemoteAddress_.end() && --mine->second == 0) perRemoteAddress_.erase(mine);
  }
  entries_.erase(it);
}

void DoorAdmission::note_crowded(const std::string& address, bool refused) {
  const auto now = std::chrono::steady_clock::now();
  if (lastCrowdedLog_ && now - *lastCrowdedLog_ < kCrowdedLogPause) return;
  lastCrowdedLog_ = now;
  request_logger().warning(door_ + " connections at their bound (" + std::to_string(entries_.size()) + " open, " +
                           std::to_string(unfinished_) + " unfinished; " + std::to_string(evictions_) +
                           " closed to make room, " + std::to_string(refusals_) + " refused so far): " +
                           (refused ? "refusing " : "closing the oldest unfinished one for ") + escaped_text(address));
}

std::optional<DoorAdmission::Ticket> DoorAdmission::admit(const std::shared_ptr<DoorAdmission>& door,
                                                          const std::string& address, std::function<void()> close) {
  DoorAdmission& self = *door;
  const AdmissionLimits& limits = self.limits_;
  const bool reserved = has_reserved_share(address);
  const std::size_t remoteRoom =
      limits.maxConnections > limits.reservedForLocal ? limits.maxConnections - limits.reservedForLocal : 0;
  MutexLock lock(self.mutex_);
  auto none = self.entries_.end();
  auto victim = none;
  bool blocked = false;
  auto anyone = [](const Entry&) { return true; };
  if (!reserved) {
    auto mine = self.perRemoteAddress_.find(address);
    const std::size_t ofAddress = mine == self.perRemoteAddress_.end() ? 0 : mine->second;
    if (ofAddress >= limits.maxPerRemoteAddress) {
      blocked = true;
      victim = self.first_to_close([&](const Entry& e) { return !e.reserved && e.address == address; });
    } else if (self.remote_ >= remoteRoom) {
      blocked = true;
      victim = self.first_to_close([](const Entry& e) { return !e.reserved; });
    }
  }
  if (!blocked && self.entries_.size() >= limits.maxConnections) {
    blocked = true;
    victim = self.first_to_close(anyone);
  }
  if (blocked && victim == none) {
    ++self.refusals_;
    self.note_crowded(address, true);
    return std::nullopt;
  }
  if (victim != none) {
    self.note_crowded(address, false);
    ++self.evictions_;
    auto closeVictim = std::move(victim->second.close);
    self.forget(victim);
    if (closeVictim) closeVictim();
  }
  const std::uint64_t id = self.nextId_++;
  Entry& entry = self.entries_[id];
  entry.address = address;
  entry.reserved = reserved;
  entry.unfinishedSince = ++self.tick_;
  entry.close = std::move(close);
  ++self.unfinished_;
  ++self.perAddress_[address];
  if (!reserved) {
    ++self.remote_;
    ++self.perRemoteAddress_[address];
  }
  return Ticket(door, id);
}

void DoorAdmission::set_finished(std::uint64_t id, bool finished) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.finished == finished) return;
  it->second.finished = finished;
  if (finished) {
    --unfinished_;
  } else {
    ++unfinished_;
    it->second.unfinishedSince = ++tick_;
  }
}

void DoorAdmission::release(std::uint64_t id) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end()) forget(it);
}

std::size_t DoorAdmission::open() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

std::size_t DoorAdmission::unfinishedCount() const {
  MutexLock lock(mutex_);
  return unfinished_;
}

std::size_t DoorAdmission::evictions() const {
  MutexLock lock(mutex_);
  return evictions_;
}

std::size_t DoorAdmission::refusals() const {
  MutexLock lock(mutex_);
  return refusals_;
}

}  // namespace quillon
