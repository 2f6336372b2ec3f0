#pragma once
// Threads for blocking work (instrument exchanges, database reads, HTTP
// clients) so an event loop never waits on it. A coroutine hops to a
// worker, runs the work and hops back to the executor it came from; since
// it waits for the result, one caller's results stay in order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace quillon {

class WorkerPool {
 public:
  // threads == 0 runs the work inline on the caller's loop (tests).
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool inline_mode() const { return !pool_; }
  // Waits for running work to end; later submissions run inline.
  void stop();

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F work) {
    using R = std::invoke_result_t<F>;
    namespace asio = boost::asio;
    if (!pool_) {
      if constexpr (std::is_void_v<R>) {
        work();
        co_return;
      } else {
        co_return work();
      }
    }
    auto home = co_await asio::this_coro::executor;
    co_await asio::post(pool_->get_executor(), asio::use_awaitable);
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      co_await asio::post(home, asio::use_awaitable);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      co_await asio::post(home, asio::use_awaitable);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
  }

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace quillon
