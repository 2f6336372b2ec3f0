#include "links/BrokerLookup.h"

#include <atomic>
#include <thread>

namespace quillon {
namespace {

std::atomic<int> running{0};

}  // namespace

BrokerLookup::BrokerLookup(const std::string& host) {
  auto look_up = [state = state_, host] {
    BrokerHostCheck check = check_broker_host(Json(host));
    {
      std::lock_guard lock(state->mutex);
      state->check = std::move(check);
    }
    state->done.notify_all();
  };
  if (running.fetch_add(1) >= kMaxRunning) {
    running.fetch_sub(1);
    look_up();
    return;
  }
  try {
    std::thread([look_up] {
      try {
        look_up();
      } catch (...) {
        // check_broker_host throws only for a host that is no text; ours is one.
      }
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    look_up();  // no thread to be had: on the caller's
  }
}

std::optional<BrokerHostCheck> BrokerLookup::wait() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->check.has_value() || state_->cancelled; });
  if (state_->cancelled) return std::nullopt;
  return state_->check;
}

void BrokerLookup::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  state_->done.notify_all();
}

}  // namespace quillon
