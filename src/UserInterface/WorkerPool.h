#pragma once
// Threads for blocking work (instrument exchanges, database reads, HTTP
// clients) so an event loop never waits on it. A coroutine hops to a
// worker, runs the work and hops back to the executor it came from; since
// it waits for the result, one caller's results stay in order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace quillon {

class WorkerPool {
 public:
  // Work of one lane runs one piece at a time, on one worker at most.
  using Lane = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  // threads == 0 runs the work inline on the caller's loop (tests).
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool inline_mode() const { return !pool_; }
  // Waits for running work to end; later submissions run inline.
  void stop();
  // Waits for running work to end; the pool (and its lanes) stay usable
  // for destruction in order.
  void join();

  // Not a coroutine itself: the work travels as a shared function, never
  // as a closure copied into a coroutine frame.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F work) {
    return run_on(this, std::move(work));
  }
  // `pool` nullptr runs the work inline.
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F>> run_on(WorkerPool* pool, F work) {
    using R = std::invoke_result_t<F>;
    std::optional<boost::asio::thread_pool::executor_type> target;
    if (pool && pool->pool_) target = pool->pool_->get_executor();
    return run_impl<R>(std::move(target), std::make_shared<std::function<R()>>(std::move(work)));
  }
  // A new lane on this pool; none in inline mode.
  std::shared_ptr<Lane> make_lane();
  // `lane` nullptr runs the work inline.
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F>> run_in(const std::shared_ptr<Lane>& lane, F work) {
    using R = std::invoke_result_t<F>;
    std::optional<Lane> target;
    if (lane) target = *lane;
    return run_impl<R>(std::move(target), std::make_shared<std::function<R()>>(std::move(work)));
  }

 private:
  template <class R>
  using Outcome = std::optional<std::conditional_t<std::is_void_v<R>, int, R>>;

  template <class R, class Executor>
  static boost::asio::awaitable<R> run_impl(std::optional<Executor> target, std::shared_ptr<std::function<R()>> work) {
    namespace asio = boost::asio;
    if (!target) {
      if constexpr (std::is_void_v<R>) {
        (*work)();
        co_return;
      } else {
        co_return (*work)();
      }
    }
    // A coroutine always resumes on its own executor, so the work is handed
    // to the pool by hand and its outcome posted back to the caller's loop.
    auto initiation = [executor = *target, work](auto handler) {
      auto home = asio::get_associated_executor(handler);
      asio::post(executor, [work, home, handler = std::move(handler)]() mutable {
        std::exception_ptr failure;
        Outcome<R> outcome;
        try {
          if constexpr (std::is_void_v<R>) {
            (*work)();
            outcome.emplace(0);
          } else {
            outcome.emplace((*work)());
          }
        } catch (...) {
          failure = std::current_exception();
        }
        asio::post(home, [handler = std::move(handler), failure, outcome = std::move(outcome)]() mutable {
          std::move(handler)(failure, std::move(outcome));
        });
      });
    };
    Outcome<R> outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome<R>)>(
        std::move(initiation), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
  }

  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace quillon
