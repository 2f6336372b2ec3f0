#pragma once
// Part sizes of instrument file transfers. DownloadStep answers one fixed
// size; DownloadStepCalculator answers small parts while a client has been
// working with the instrument in the last 300 s, so its requests are not
// stuck behind large reads, and large parts otherwise. On a slow link it
// answers less still: a part holds the link for at most about a quarter of
// a second at the rate the instrument's last part came, so its polling goes
// on once a second during a transfer.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Device/protocol/PartSizeChooser.h"
#include "core/Clock.h"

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
  // Seconds of link time one part may take, and the part before any is timed.
  static constexpr double kPartSeconds = 0.25;
  static constexpr int kSmallestStep = 512;

  // Its wall time ages the accesses; null: the host clock.
  explicit DownloadStepCalculator(int defaultStep = kDefaultStepSize, std::shared_ptr<Clock> clock = nullptr);

  void updateReadTime(const std::string& serial) override;
  int getStepSize(const std::string& serial) override;
  // The step size, or less on a slow link (and for an instrument's first part).
  int partSize(const std::string& serial) override;
  void notePartRead(const std::string& serial, std::size_t bytes, double seconds) override;

  // The stored access time of a serial, if any.
  std::optional<double> lastReadTime(const std::string& serial) const;

 private:
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;  // each single lookup or store is indivisible
  std::unordered_map<std::string, double> lastReadTime_;
  // Bytes per second of each instrument's last timed part.
  std::unordered_map<std::string, double> linkRate_;
};

}  // namespace quillon
