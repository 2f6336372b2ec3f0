#include "UserInterface/WorkerPool.h"

namespace quillon {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads > 0) pool_ = std::make_unique<boost::asio::thread_pool>(threads);
}

WorkerPool::~WorkerPool() { stop(); }

std::shared_ptr<WorkerPool::Lane> WorkerPool::make_lane() {
  if (!pool_) return nullptr;
  return std::make_shared<Lane>(boost::asio::make_strand(pool_->get_executor()));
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
