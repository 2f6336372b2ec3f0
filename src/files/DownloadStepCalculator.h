#pragma once
// Part sizes of instrument file transfers. DownloadStep answers one fixed
// size; DownloadStepCalculator answers small parts while a client has been
// working with the instrument in the last 300 s, so its requests are not
// stuck behind large reads, and large parts otherwise. On a slow link it
// answers less still: a part holds the link for at most about a quarter of
// a second (and no longer than the time left before the next polling round)
// at the rate the instrument's last part came, so its polling goes on once a
// second during a transfer. A part is at most four times its forerunner, so
// a rate timed on a link that has since slowed holds the link only briefly.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Device/protocol/PartSizeChooser.h"
#include "core/Clock.h"
#include "core/KeyedHash.h"

namespace quillon {

class DownloadStep : public PartSizeChooser {
 public:
  static constexpr int kDefaultStepSize = 32768;

  explicit DownloadStep(int stepSize = kDefaultStepSize) : stepSize(stepSize) {}

  // The fixed size does not depend on use.
  void updateReadTime(const std::string&) override {}
  int getStepSize(const std::string&) override { return stepSize; }

  int stepSize;
};

class DownloadStepCalculator : public DownloadStep {
 public:
  static constexpr int kSmallStep = 32768;
  static constexpr int kLargeStep = 131072;
  static constexpr double kInteractiveSeconds = 300.0;
  // Seconds of link time one part may take, the part before any is timed,
  // the smallest part and how much larger than its forerunner a part may be.
  static constexpr double kPartSeconds = 0.25;
  static constexpr int kFirstStep = 256;
  static constexpr int kSmallestStep = 64;
  static constexpr int kGrowth = 4;

  // Its wall time ages the accesses; null: the host clock.
  explicit DownloadStepCalculator(int defaultStep = kDefaultStepSize, std::shared_ptr<Clock> clock = nullptr);

  void updateReadTime(const std::string& serial) override;
  int getStepSize(const std::string& serial) override;
  // The step size, or less on a slow link or a short `seconds` (and for an
  // instrument's first part).
  int partSize(const std::string& serial, double seconds) override;
  void notePartRead(const std::string& serial, std::size_t bytes, double seconds) override;
  void forget(const std::string& serial) override;

  // The stored access time of a serial, if any.
  std::optional<double> lastReadTime(const std::string& serial) const;
  // Serials with an access or a timed part still remembered.
  std::size_t remembered() const;

 private:
  // Lets go of accesses and timed parts older than the interactive window,
  // at most once a window: a departed instrument's notes go with time.
  void forgetStaleLocked(double now);

  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;  // each single lookup or store is indivisible
  KeyedStringMap<double> lastReadTime_;
  // Each instrument's last timed part.
  struct LastPart {
    double bytesPerSecond;
    std::size_t bytes;
    double noted;  // wall time
  };
  KeyedStringMap<LastPart> lastPart_;
  double nextSweep_ = 0.0;
};

}  // namespace quillon
