#include "WorkerPool.h"

namespace quillon {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads > 0) pool_ = std::make_unique<boost::asio::thread_pool>(threads);
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  if (pool_) {
    pool_->join();
    pool_.reset();
  }
}

}  // namespace quillon
