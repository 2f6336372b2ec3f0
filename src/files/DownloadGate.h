#pragma once
// What automatic (LOW) transfers wait on before every part: the automatic
// downloader's settings gate, implemented in the layer above.
#include <string>

namespace quillon {

class DownloadGate {
 public:
  virtual ~DownloadGate() = default;
  // Returns once automatic work of `serial` may go on; may throw to end the
  // transfer (the turn is given back).
  virtual void wait_if_disabled(const std::string& serial) = 0;
};

}  // namespace quillon
