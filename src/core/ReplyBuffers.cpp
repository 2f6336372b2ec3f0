#include "core/ReplyBuffers.h"

#include <utility>
#include <vector>

#include "core/Mutex.h"

namespace quillon {
namespace {

struct KeptBuffers {
  Mutex mutex;
  // The last given back is taken first: its pages are the likeliest to be
  // in memory still.
  std::vector<std::string> buffers QUILLON_GUARDED_BY(mutex);
  std::size_t bytes QUILLON_GUARDED_BY(mutex) = 0;
};

KeptBuffers& kept() {
  static KeptBuffers* const buffers = new KeptBuffers;  // never destroyed: threads may give back at exit
  return *buffers;
}

}  // namespace

std::string take_reply_buffer() {
  std::string buffer;
  {
    KeptBuffers& k = kept();
    MutexLock lock(k.mutex);
    if (k.buffers.empty()) return buffer;
    buffer = std::move(k.buffers.back());
    k.buffers.pop_back();
    k.bytes -= buffer.capacity();
  }
  buffer.clear();
  return buffer;
}

void give_back_reply_buffer(std::string buffer) {
  const std::size_t room = buffer.capacity();
  if (room < kKeptReplyBufferLeast || room > kKeptReplyBufferMost) return;
  buffer.clear();
  KeptBuffers& k = kept();
  MutexLock lock(k.mutex);
  if (k.bytes + room > kKeptReplyBuffersTotal) return;  // freed on return, past the lock
  k.bytes += room;
  k.buffers.push_back(std::move(buffer));
}

std::size_t kept_reply_buffer_bytes() {
  KeptBuffers& k = kept();
  MutexLock lock(k.mutex);
  return k.bytes;
}

}  // namespace quillon
