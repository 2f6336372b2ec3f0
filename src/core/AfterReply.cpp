#include "core/AfterReply.h"

#include <exception>

#include "core/Logger.h"

namespace quillon {

namespace {
thread_local AfterReplyScope* current_scope = nullptr;
}  // namespace

AfterReplyScope::AfterReplyScope() : outer_(current_scope) { current_scope = this; }

AfterReplyScope::~AfterReplyScope() {
  current_scope = outer_;
  run_deferred(take());
}

std::vector<std::function<void()>> AfterReplyScope::take() {
  std::vector<std::function<void()>> out;
  out.swap(work_);
  return out;
}

void after_reply(std::function<void()> work) {
  if (current_scope) {
    current_scope->work_.push_back(std::move(work));
    return;
  }
  run_deferred({std::move(work)});
}

bool reply_scope_open() { return current_scope != nullptr; }

void run_deferred(std::vector<std::function<void()>> work) {
  for (auto& piece : work) {
    try {
      piece();
    } catch (const std::exception& e) {
      logger().error("Deferred work failed:", e.what());
    } catch (...) {
      logger().error("Deferred work failed");
    }
  }
}

}  // namespace quillon
