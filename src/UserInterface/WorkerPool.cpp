#include "UserInterface/WorkerPool.h"

namespace quillon {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads > 0) pool_ = std::make_unique<boost::asio::thread_pool>(threads);
}

WorkerPool::~WorkerPool() { stop(); }

std::shared_ptr<WorkerPool::Lane> WorkerPool::make_lane() {
  if (!pool_) return nullptr;
  return std::make_shared<Lane>(pool_->get_executor());
}

void WorkerPool::Lane::submit(std::function<void()> piece) {
  MutexLock lock(mutex_);
  queue_.push_back(std::move(piece));
  if (scheduled_) return;
  scheduled_ = true;
  boost::asio::post(pool_, [self = shared_from_this()] { self->run_next(); });
}

// One piece, then the lane goes to the back of the pool's queue again.
void WorkerPool::Lane::run_next() {
  std::function<void()> piece;
  {
    MutexLock lock(mutex_);
    piece = std::move(queue_.front());
    queue_.pop_front();
  }
  piece();  // the pieces of run_impl catch their own failures
  MutexLock lock(mutex_);
  if (queue_.empty()) {
    scheduled_ = false;
    return;
  }
  boost::asio::post(pool_, [self = shared_from_this()] { self->run_next(); });
}

void WorkerPool::join() {
  if (pool_) pool_->join();
}

void WorkerPool::stop() {
  if (pool_) {
    pool_->join();
    pool_.reset();
  }
}

}  // namespace quillon
