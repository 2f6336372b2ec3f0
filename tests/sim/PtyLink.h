#pragma once
// An instrument behind a pseudo-terminal: the gateway opens `path()` with
// its own serial link and talks to the instrument through it.
#include <memory>
#include <string>

#include "sim/Instrument.h"
#include "sim/StreamServer.h"

namespace quillon::sim {

class PtyLink {
 public:
  explicit PtyLink(std::shared_ptr<Instrument> instrument);
  ~PtyLink();
  const std::string& path() const { return path_; }
  void stop();
  Instrument& instrument() { return *instrument_; }

 private:
  std::shared_ptr<Instrument> instrument_;
  int slave_ = -1;  // kept open so the terminal stays up between users
  std::string path_;
  std::unique_ptr<StreamServer> server_;
};

}  // namespace quillon::sim
