#pragma once
// Waits between reconnection attempts: doubling from a first wait up to a
// cap, each drawn at random from its upper half, so a fleet of gateways that
// lost their broker at the same moment does not come back in step.
#include <chrono>
#include <functional>

namespace quillon {

struct BackoffSettings {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds cap{60000};
};

class ReconnectBackoff {
 public:
  // `random` yields [0, 1); the default is a seeded engine of its own.
  explicit ReconnectBackoff(BackoffSettings settings, std::function<double()> random = {});
  // The next wait; each call doubles the base until the cap.
  std::chrono::milliseconds next();
  // After a connection succeeded: the next wait is the first again.
  void reset() { attempt_ = 0; }
  int attempt() const { return attempt_; }

 private:
  BackoffSettings settings_;
  std::function<double()> random_;
  int attempt_ = 0;
};

}  // namespace quillon
