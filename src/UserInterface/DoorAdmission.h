#pragma once
// Admission at one client door when it is full. Every open connection holds
// a ticket; while it has not finished its request or sign-in it is
// "unfinished". A newcomer that finds no room closes an unfinished
// connection that stands in its way, so idle or slow peers never keep a
// signed-in or local user out: past the per-address bound its own address's
// oldest, past the remote share a remote one, past the total any (remote
// ones first). Among those goes the one of the address that holds the most
// unfinished places, then of the address whose connections were closed to make room
// the most lately, then the oldest: peers that open a new connection as
// soon as one is closed then take places from each other, never from a
// newcomer that takes a moment to send its request or sign-in. Only when
// every connection in the way has finished is the newcomer refused.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "UserInterface/AdmissionSettings.h"
#include "core/Clock.h"
#include "core/Mutex.h"

namespace quillon {

class DoorAdmission {
 public:
  // `door` names it in log lines ("HTTP API", "WebSocket", "Web front");
  // `clock` (null: the host's) times how lately connections were closed.
  DoorAdmission(AdmissionLimits limits, std::string door, std::shared_ptr<Clock> clock = nullptr);
  DoorAdmission(const DoorAdmission&) = delete;
  DoorAdmission& operator=(const DoorAdmission&) = delete;

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    // The request was read whole, or the sign-in is done: never evicted.
    void finished();
    // Waiting again for a next request (keep-alive): evictable once more.
    void unfinished();
    // Gives the place back; after it the close function is never called.
    void release();
    explicit operator bool() const { return door_ != nullptr; }

   private:
    friend class DoorAdmission;
    Ticket(std::shared_ptr<DoorAdmission> door, std::uint64_t id) : door_(std::move(door)), id_(id) {}
    std::shared_ptr<DoorAdmission> door_;
    std::uint64_t id_ = 0;
  };

  // A place for a connection from `address` (unfinished), or nothing when
  // the door is full of finished connections. `close` ends the connection
  // should it be evicted: it runs under the door's lock, so it only wakes
  // the connection (a shutdown, a cancel, a post) and never calls the door.
  // `door` is the shared owner of this object.
  static std::optional<Ticket> admit(const std::shared_ptr<DoorAdmission>& door, const std::string& address,
                                     std::function<void()> close);

  const AdmissionLimits& limits() const { return limits_; }
  std::size_t open() const;
  std::size_t unfinishedCount() const;
  std::size_t evictions() const;
  std::size_t refusals() const;

 private:
  struct Entry {
    // The caller's group (caller_group), which the bounds and the ranking count.
    std::string address;
    bool reserved = false;
    bool finished = false;
    // Since when it has been unfinished; the smallest is the oldest.
    std::uint64_t unfinishedSince = 0;
    std::function<void()> close;
  };
  using Entries = std::map<std::uint64_t, Entry>;
  // How much an address's closes to make room weigh at `at`: one per close,
  // each halved every `closedHalfLife` since.
  struct ClosedWeight {
    double weight = 0;
    double at = 0;
  };

  // The unfinished entry that `fits` to close first, or end().
  template <class Fits>
  Entries::iterator first_to_close(Fits fits) QUILLON_REQUIRES(mutex_);
  double closed_weight(const std::string& address, double now) const QUILLON_REQUIRES(mutex_);
  void note_closed(const std::string& address, double now) QUILLON_REQUIRES(mutex_);
  void forget(Entries::iterator it) QUILLON_REQUIRES(mutex_);
  void set_finished(std::uint64_t id, bool finished);
  void release(std::uint64_t id);
  void note_crowded(const std::string& address, bool refused) QUILLON_REQUIRES(mutex_);
  void count_unfinished(const std::string& address, bool added) QUILLON_REQUIRES(mutex_);

  const AdmissionLimits limits_;
  const std::string door_;
  const std::shared_ptr<Clock> clock_;
  // A leaf but for the close functions, which only wake a connection.
  mutable Mutex mutex_;
  Entries entries_ QUILLON_GUARDED_BY(mutex_);
  std::map<std::string, std::size_t> perRemoteAddress_ QUILLON_GUARDED_BY(mutex_);
  // Unfinished places per address, local ones included. Finished ones do not
  // count: a browser's connections that were answered never make its next
  // one the first to close.
  std::map<std::string, std::size_t> unfinishedPerAddress_ QUILLON_GUARDED_BY(mutex_);
  std::size_t remote_ QUILLON_GUARDED_BY(mutex_) = 0;
  std::size_t unfinished_ QUILLON_GUARDED_BY(mutex_) = 0;
  std::uint64_t nextId_ QUILLON_GUARDED_BY(mutex_) = 1;
  // Grows with every admission and every return to unfinished: the order of age.
  std::uint64_t tick_ QUILLON_GUARDED_BY(mutex_) = 0;
  std::size_t evictions_ QUILLON_GUARDED_BY(mutex_) = 0;
  std::size_t refusals_ QUILLON_GUARDED_BY(mutex_) = 0;
  // Addresses whose connections were closed to make room, at most
  // kClosedAddresses per place (the lightest go first); a weight worn below
  // kClosedWeightFloor counts as none.
  std::map<std::string, ClosedWeight> closedLately_ QUILLON_GUARDED_BY(mutex_);
  static constexpr std::size_t kClosedAddresses = 4;
  static constexpr double kClosedWeightFloor = 1.0 / 16;
  // A full door is logged at most once per pause.
  static constexpr std::chrono::seconds kCrowdedLogPause{60};
  std::optional<std::chrono::steady_clock::time_point> lastCrowdedLog_ QUILLON_GUARDED_BY(mutex_);
};

}  // namespace quillon
