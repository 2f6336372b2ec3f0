/*
 * Suspends a coroutine for a while by one of two routes: the clock's own wake-up, when the clock
 * accepts the callback, or a real steady timer. Both routes end in a wait on the same timer
 * object.
 */
#include "UserInterface/ClockWait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace quillon {

namespace asio = boost::asio;

namespace {

struct Waiting {
  explicit Waiting(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;  // set on the executor by the clock's wake-up
};

}  // namespace

asio::awaitable<bool> wait_on(Clock& clock, double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto waiting = std::make_shared<Waiting>(ex);
  std::weak_ptr<Waiting> weak = waiting;
  // The callback holds a weak pointer, so once the wait is over it returns false and touches no
  // timer.
  const bool virtual_time = seconds > 0 && clock.wake_after(seconds, [weak, ex] {
    auto w = weak.lock();
    if (!w) return false;
    // Posted, so the flag and the timer are touched on the coroutine's executor, whichever thread
    // the clock calls from.
    asio::post(ex, [w] {
      w->woken = true;
      w->timer.cancel();
    });
    return true;
  });
  if (virtual_time) {
    waiting->timer.expires_at(std::chrono::steady_clock::time_point::max());
    co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // This timer ends by being cancelled on a wake-up too, so the flag and not the error code
    // tells the two apart.
    co_return waiting->woken;
  }
  waiting->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0.0)));
  auto [ec] = co_await waiting->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace quillon
