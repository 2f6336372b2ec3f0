#pragma once
// Time as the channel schedules see it. Injected so tests can run many
// cycles in simulated time.
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace quillon {

class ChannelClock {
 public:
  virtual ~ChannelClock() = default;
  // Trusted seconds since the epoch (with fraction): aligns a first run.
  virtual double trusted_now() = 0;
  // Seconds on a steady scale: the grid of due times.
  virtual double now() = 0;
  // Waits on the caller's executor; a wait of 0 or less still yields once.
  // Returns false when the wait was cancelled.
  virtual boost::asio::awaitable<bool> wait(double seconds) = 0;
};

// Steady timers and the system clock; `trusted` replaces the system clock
// for alignment when given (the host's trusted time).
class SystemChannelClock : public ChannelClock {
 public:
  explicit SystemChannelClock(std::function<double()> trusted = {});
  double trusted_now() override;
  double now() override;
  boost::asio::awaitable<bool> wait(double seconds) override;

 private:
  std::function<double()> trusted_;
};

}  // namespace quillon
