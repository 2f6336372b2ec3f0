#pragma once
// Work that must wait until the reply of the request being served has gone
// out: a listener that stops the very server carrying the request (the
// WebSocket server stopped by a request that came over it) defers its stop
// here, and the transport runs it once the reply is sent.
#include <functional>
#include <vector>

namespace quillon {

// Open on the thread that runs one request: work handed to `after_reply`
// on that thread waits in the scope until `take` hands it out. Scopes nest;
// the innermost one collects. Work still held at destruction is run then.
void after_reply(std::function<void()> work);

class AfterReplyScope {
 public:
  AfterReplyScope();
  ~AfterReplyScope();
  AfterReplyScope(const AfterReplyScope&) = delete;
  AfterReplyScope& operator=(const AfterReplyScope&) = delete;

  // The collected work, in the order it was handed in; the scope is empty
  // afterwards.
  std::vector<std::function<void()>> take();

 private:
  friend void after_reply(std::function<void()> work);
  AfterReplyScope* outer_;
  std::vector<std::function<void()>> work_;
};

// Defers `work` into the open scope of this thread, or runs it at once when
// none is open (a periodic channel request, a test).
void after_reply(std::function<void()> work);

// Whether a scope is open on this thread: the thread serves a request whose
// reply has not gone out yet (and may be an event loop that must not block).
bool reply_scope_open();

// Runs each piece of work, catching and logging what fails.
void run_deferred(std::vector<std::function<void()>> work);

}  // namespace quillon
