#include "core/SharedMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/Eventually.h"

namespace quillon {
namespace {

// Whether one more reader would get the lock now.
bool reader_gets_in(SharedMutex& mutex) {
  if (!mutex.try_lock_shared()) return false;
  mutex.unlock_shared();
  return true;
}

TEST(SharedMutex, ReadersShareTheLockAndAWriterHasItAlone) {
  SharedMutex mutex;
  {
    ReadLock reader(mutex);
    EXPECT_TRUE(reader_gets_in(mutex));
  }
  {
    WriteLock writer(mutex);
    EXPECT_FALSE(reader_gets_in(mutex));
  }
  EXPECT_TRUE(reader_gets_in(mutex));
}

// Readers that keep coming must not hold a writer off: once a writer waits,
// a new reader waits behind it.
TEST(SharedMutex, AWaitingWriterGoesBeforeNewReaders) {
  SharedMutex mutex;
  mutex.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    WriteLock lock(mutex);
    written = true;
  });
  EXPECT_TRUE(test::eventually([&] { return !reader_gets_in(mutex); }));
  EXPECT_FALSE(written.load());
  mutex.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  ReadLock reader(mutex);
}

}  // namespace
}  // namespace quillon
