#include "core/DetachedThread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace quillon {

namespace {

void* run_body(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

// Owns a pthread attribute for the span of one start.
class ThreadAttributes {
 public:
  ThreadAttributes() { pthread_attr_init(&attributes_); }
  ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

}  // namespace

void start_detached_thread(std::size_t stackBytes, std::function<void()> body) {
  ThreadAttributes attributes;
  if (int failed = pthread_attr_setstacksize(attributes.get(), stackBytes)) {
    throw std::system_error(failed, std::generic_category(), "thread stack size");
  }
  pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (int failed = pthread_create(&thread, attributes.get(), run_body, owned.get())) {
    throw std::system_error(failed, std::generic_category(), "thread start");
  }
  owned.release();  // the thread owns it now
}

}  // namespace quillon
