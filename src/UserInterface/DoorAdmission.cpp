/*
 * Decides under one lock whether a new connection gets a place, and which unfinished one must give
 * way for it. admit checks the bounds, picks a victim by rank, removes it and enters the newcomer,
 * so no other thread sees a step in between. The ticket it returns reports progress and gives the
 * place back by id. The counters and per-address maps mirror the entries, so each change to an
 * entry must update them too.
 */
#include "UserInterface/DoorAdmission.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>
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

// Turns an address into the key that the bounds count by. A mapped IPv4 address becomes plain
// IPv4, so a caller counts the same in either form. Other IPv6 addresses keep their first 8 of 16
// bytes, so hosts differing only in the rest share one key. Text that does not parse, IPv4 and
// IPv6 loopback come back unchanged.
std::string caller_group(const std::string& address) {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6()) return address;
  const auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  if (v6.is_loopback()) return address;
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

DoorAdmission::DoorAdmission(AdmissionLimits limits, std::string door, std::shared_ptr<Clock> clock)
    : limits_(limits), door_(std::move(door)), clock_(clock ? std::move(clock) : host_clock()) {}

DoorAdmission::Ticket::Ticket(Ticket&& other) noexcept
    : door_(std::move(other.door_)), id_(other.id_) {
  // The source ends up empty, so its destructor cannot give back the place that has moved here.
  other.door_.reset();
}

DoorAdmission::Ticket& DoorAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place held until now is given back first; overwriting the id would leave its entry in
    // the door for good.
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

// The weight is worn down on reading, not by a timer. A weight of 3 counts as 1.5 after one
// half-life. A single close still counts 1/16 after four half-lives and nothing after five. The
// half-life is at least 1, which rules out a division by zero, and a clock that steps back adds no
// weight.
double DoorAdmission::closed_weight(const std::string& address, double now) const {
  auto it = closedLately_.find(address);
  if (it == closedLately_.end()) return 0;
  const double halfLife = std::max(1.0, static_cast<double>(limits_.closedHalfLife.count()));
  const double weight = it->second.weight * std::exp2(-std::max(0.0, now - it->second.at) / halfLife);
  return weight < kClosedWeightFloor ? 0 : weight;
}

void DoorAdmission::note_closed(const std::string& address, double now) {
  // The old weight is worn down to now before the new close is added: 2 from one half-life ago
  // becomes 1 + 1 = 2.
  const double weight = closed_weight(address, now) + 1;
  closedLately_[address] = ClosedWeight{weight, now};
  const std::size_t bound = kClosedAddresses * std::max<std::size_t>(limits_.maxConnections, 1);
  // One call adds at most one address, so dropping one is enough to return to the bound.
  if (closedLately_.size() <= bound) return;
  auto lightest = closedLately_.end();
  double least = 0;
  for (auto it = closedLately_.begin(); it != closedLately_.end(); ++it) {
    const double w = closed_weight(it->first, now);
    if (lightest == closedLately_.end() || w < least) {
      lightest = it;
      least = w;
    }
  }
  closedLately_.erase(lightest);
}

template <class Fits>
DoorAdmission::Entries::iterator DoorAdmission::first_to_close(Fits fits) {
  // Remote ones before local ones, then those of the address holding the
  // most unfinished places, then those of the address closed to make room the most
  // lately, then the oldest. Peers that reopen every closed connection at
  // once gather weight with every close, so they take places from each
  // other and never from a caller who holds one place while it signs in,
  // however young the reopened ones are.
  const double now = clock_->steady();
  // Tuples compare from left to right and the smallest is closed first, so counts and weights are
  // negated to put the largest in front. Among remote entries, one whose address holds 3
  // unfinished places (-3) goes before an older one whose address holds 1 (-1).
  auto rank = [&](const Entry& e) {
    mutex_.assert_held();
    auto held = unfinishedPerAddress_.find(e.address);
    return std::make_tuple(e.reserved ? 1 : 0,
                           -static_cast<long long>(held == unfinishedPerAddress_.end() ? 0 : held->second),
                           -closed_weight(e.address, now), e.unfinishedSince);
  };
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.finished || !fits(it->second)) continue;
    if (chosen == entries_.end() || rank(it->second) < rank(chosen->second)) chosen = it;
  }
  return chosen;
}

// Undoes what admit counted. A finished entry already left the unfinished counts in set_finished,
// so only an unfinished one is subtracted here. The erase comes last because the entry is read
// until then.
void DoorAdmission::forget(Entries::iterator it) {
  const Entry& entry = it->second;
  if (!entry.finished) {
    --unfinished_;
    count_unfinished(entry.address, false);
  }
  if (!entry.reserved) {
    --remote_;
    auto mine = perRemoteAddress_.find(entry.address);
    if (mine != perRemoteAddress_.end() && --mine->second == 0) perRemoteAddress_.erase(mine);
  }
  entries_.erase(it);
}

void DoorAdmission::count_unfinished(const std::string& address, bool added) {
  if (added) {
    ++unfinishedPerAddress_[address];
    return;
  }
  // Addresses are dropped at zero, so the map holds only those with unfinished places.
  if (auto held = unfinishedPerAddress_.find(address); held != unfinishedPerAddress_.end() && --held->second == 0) {
    unfinishedPerAddress_.erase(held);
  }
}

void DoorAdmission::note_crowded(const std::string& address, bool refused) {
  const auto now = std::chrono::steady_clock::now();
  // The pause covers refusals and evictions together; the totals in the line still include those
  // that went unlogged.
  if (lastCrowdedLog_ && now - *lastCrowdedLog_ < kCrowdedLogPause) return;
  lastCrowdedLog_ = now;
  request_logger().warning(door_ + " connections at their bound (" + std::to_string(entries_.size()) + " open, " +
                           std::to_string(unfinished_) + " unfinished; " + std::to_string(evictions_) +
                           " closed to make room, " + std::to_string(refusals_) + " refused so far): " +
                           (refused ? "refusing " : "closing an unfinished one for ") + escaped_text(address));
}

std::optional<DoorAdmission::Ticket> DoorAdmission::admit(const std::shared_ptr<DoorAdmission>& door,
                                                          const std::string& callerAddress,
                                                          std::function<void()> close) {
  DoorAdmission& self = *door;
  const AdmissionLimits& limits = self.limits_;
  const bool reserved = has_reserved_share(callerAddress);
  // One host's addresses are one caller: its /64 for IPv6.
  const std::string address = caller_group(callerAddress);
  // Guards the unsigned subtraction: 100 places with 20 reserved leave 80 for remote callers,
  // while a reserve above the total leaves 0 instead of wrapping round.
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
    // Checked before the remote share, since at this bound only closing one of the address's own
    // connections makes room. Callers with a reserved share skip both checks and face only the
    // total.
    if (ofAddress >= limits.maxPerRemoteAddress) {
      blocked = true;
      victim = self.first_to_close([&](const Entry& e) { return !e.reserved && e.address == address; });
    } else if (self.remote_ >= remoteRoom) {
      blocked = true;
      victim = self.first_to_close([](const Entry& e) { return !e.reserved; });
    }
  }
  // Also reached by a remote caller within its bounds, as local connections may have filled more
  // than their reserve.
  if (!blocked && self.entries_.size() >= limits.maxConnections) {
    blocked = true;
    victim = self.first_to_close(anyone);
  }
  // Something is in the way and every entry that could make room has finished.
  if (blocked && victim == none) {
    ++self.refusals_;
    self.note_crowded(address, true);
    return std::nullopt;
  }
  if (victim != none) {
    self.note_crowded(address, false);
    ++self.evictions_;
    self.note_closed(victim->second.address, self.clock_->steady());
    // Moved out because forget destroys the entry. With the entry gone, later calls from the
    // victim's ticket find no id and change nothing.
    auto closeVictim = std::move(victim->second.close);
    self.forget(victim);
    if (closeVictim) closeVictim();
  }
  const std::uint64_t id = self.nextId_++;
  Entry& entry = self.entries_[id];
  entry.address = address;
  entry.reserved = reserved;
  // A counter and not a time, so no two entries are equally old and the ranking has no ties.
  entry.unfinishedSince = ++self.tick_;
  entry.close = std::move(close);
  ++self.unfinished_;
  self.count_unfinished(address, true);
  if (!reserved) {
    ++self.remote_;
    ++self.perRemoteAddress_[address];
  }
  return Ticket(door, id);
}

void DoorAdmission::set_finished(std::uint64_t id, bool finished) {
  MutexLock lock(mutex_);
  auto it = entries_.find(id);
  // A repeated report must not move the counts twice, and an evicted connection may still report.
  if (it == entries_.end() || it->second.finished == finished) return;
  it->second.finished = finished;
  if (finished) {
    --unfinished_;
  } else {
    ++unfinished_;
    // A connection that waits again counts as the youngest, however long it has been open.
    it->second.unfinishedSince = ++tick_;
  }
  count_unfinished(it->second.address, !finished);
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
