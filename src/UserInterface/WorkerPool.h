#pragma once
// Threads for blocking work (instrument exchanges, database reads, HTTP
// clients) so an event loop never waits on it. A coroutine hops to a
// worker, runs the work and hops back to the executor it came from; since
// it waits for the result, one caller's results stay in order.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/Mutex.h"

namespace quillon {

class WorkerPool {
 public:
  // Work of one lane runs one piece at a time, in the order given, and the
  // lane gives its worker back after each piece: a lane with a long queue
  // never holds a worker from the other lanes for more than one piece.
  class Lane : public std::enable_shared_from_this<Lane> {
   public:
    explicit Lane(boost::asio::thread_pool::executor_type pool) : pool_(std::move(pool)) {}
    // Queues `piece` behind the lane's earlier ones.
    void submit(std::function<void()> piece);

   private:
    void run_next();
    boost::asio::thread_pool::executor_type pool_;
    // A leaf: pieces run with it let go.
    Mutex mutex_;
    std::deque<std::function<void()>> queue_ QUILLON_GUARDED_BY(mutex_);
    // A run of the next piece is posted to the pool or running.
    bool scheduled_ QUILLON_GUARDED_BY(mutex_) = false;
  };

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
    std::optional<PostTo> target;
    if (pool && pool->pool_) target = PostTo{pool->pool_->get_executor()};
    return run_impl<R>(std::move(target), std::make_shared<std::function<R()>>(std::move(work)));
  }
  // A new lane on this pool; none in inline mode.
  std::shared_ptr<Lane> make_lane();
  // `lane` nullptr runs the work inline.
  template <class F>
  static boost::asio::awaitable<std::invoke_result_t<F>> run_in(const std::shared_ptr<Lane>& lane, F work) {
    using R = std::invoke_result_t<F>;
    std::optional<SubmitTo> target;
    if (lane) target = SubmitTo{lane};
    return run_impl<R>(std::move(target), std::make_shared<std::function<R()>>(std::move(work)));
  }

 private:
  // Where a piece of work goes: the pool's queue, or a lane's.
  struct PostTo {
    boost::asio::thread_pool::executor_type executor;
    template <class Piece>
    void operator()(Piece piece) const {
      boost::asio::post(executor, std::move(piece));
    }
  };
  struct SubmitTo {
    std::shared_ptr<Lane> lane;
    template <class Piece>
    void operator()(Piece piece) const {
      // A lane keeps copyable functions; the piece (which holds the
      // coroutine's handler) can only move.
      auto held = std::make_shared<Piece>(std::move(piece));
      lane->submit([held] { (*held)(); });
    }
  };

  template <class R>
  using Outcome = std::optional<std::conditional_t<std::is_void_v<R>, int, R>>;

  template <class R, class Submit>
  static boost::asio::awaitable<R> run_impl(std::optional<Submit> target, std::shared_ptr<std::function<R()>> work) {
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
    auto initiation = [submit = *target, work](auto handler) {
      auto home = asio::get_associated_executor(handler);
      submit([work, home, handler = std::move(handler)]() mutable {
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
        // The failure moves along: the caller's thread alone holds and
        // frees it, never this worker after the post.
        asio::post(home, [handler = std::move(handler), failure = std::move(failure),
                          outcome = std::move(outcome)]() mutable {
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
