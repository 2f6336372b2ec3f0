#pragma once
// The broker host's lookup and check on a thread of its own, so that a stop
// of the link never waits for a resolver that hangs: the waiter may give up,
// and a lookup given up on ends by itself, its answer dropped. A few run at
// once in the process at most; past that the lookup runs on the caller's
// thread.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/BrokerAddress.h"

namespace quillon {

class BrokerLookup {
 public:
  static constexpr int kMaxRunning = 4;

  // Starts the lookup of `host`.
  explicit BrokerLookup(const std::string& host);
  // The check, or none when cancel() came first.
  std::optional<BrokerHostCheck> wait();
  // Any thread: wait() returns none at once.
  void cancel();

 private:
  struct State {
    std::mutex mutex;  // guards the two below
    std::condition_variable done;
    std::optional<BrokerHostCheck> check;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quillon
