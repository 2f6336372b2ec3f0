#pragma once
// What a test double was asked, in order, safe to add to from any thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quillon::test {

class RecordedCalls {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

}  // namespace quillon::test
