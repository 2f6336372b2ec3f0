#pragma once
// Ending a thread its owner holds: join it, except on that thread itself,
// which cannot wait for itself (the last owner of an object may be its own
// thread); there the thread is let go and ends on its own.
#include <thread>

namespace quillon {

template <class Thread>  // std::thread or std::jthread
void join_unless_self(Thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace quillon
