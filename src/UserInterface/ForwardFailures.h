#pragma once
// Why the API server cut a reply it was sending to the web front. The front
// runs in the same process and names its forwards (kForwardIdHeader), so
// when a forwarded download breaks off it can say why, not only that the
// socket ended early.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "core/Mutex.h"

namespace quillon {

// The web front's name of one forward; taken only from a loopback peer.
inline constexpr const char* kForwardIdHeader = "X-Quillon-Forward-Id";

class ForwardFailures {
 public:
  // Reasons kept at most; the oldest go first.
  static constexpr std::size_t kKept = 64;

  void note(const std::string& forwardId, const std::string& reason);
  // The reason noted for `forwardId`, removed; nothing when none was.
  std::optional<std::string> take(const std::string& forwardId);

 private:
  Mutex mutex_;
  std::deque<std::pair<std::string, std::string>> reasons_ QUILLON_GUARDED_BY(mutex_);
};

// The process's one table, shared by the API server and the web front.
ForwardFailures& forward_failures();

}  // namespace quillon
