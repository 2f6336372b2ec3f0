#pragma once
// Part sizes of instrument file transfers. DownloadStep answers one fixed
// size; DownloadStepCalculator answers small parts while a client has been
// working with the instrument in the last 300 s, so its requests are not
// stuck behind large reads, and large parts otherwise.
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

  // Its wall time ages the accesses; null: the host clock.
  explicit DownloadStepCalculator(int defaultStep = kDefaultStepSize, std::shared_ptr<Clock> clock = nullptr);

  void updateReadTime(const std::string& serial) override;
  int getStepSize(const std::string& serial) override;

  // The stored access time of a serial, if any.
  std::optional<double> lastReadTime(const std::string& serial) const;

 private:
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;  // each single lookup or store is indivisible
  std::unordered_map<std::string, double> lastReadTime_;
};

}  // namespace quillon
