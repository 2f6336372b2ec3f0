/*
 * Builds the names of sound results by joining profile settings to a fixed suffix. Rolling also
 * checks and formats its rolling time while it is constructed, so that naming it later needs no
 * lookup.
 */
#include "Measurement/SoundValues.h"

#include <stdexcept>

namespace quillon {

namespace {

// "L" + filter [+ detector when the profile integrates with it] + suffix.
std::string integrated_name(const MeasurementValue& v, const std::string& suffix) {
  // A profile missing from the map counts as integrating without the detector. With filter "A",
  // detector "F" and suffix "eq", a nonzero entry gives "LAFeq"; a zero or absent one gives
  // "LAeq".
  const auto& integration = v.general()->LEQIntegration;
  auto it = integration.find(v.profile());
  bool withDetector = it != integration.end() && it->second != 0;
  return "L" + v.filtr() + (withDetector ? v.detector() : std::string()) + suffix;
}

}  // namespace

std::optional<std::string> Leq::construct_name() const { return integrated_name(*this, "eq"); }
std::optional<std::string> Sel::construct_name() const { return integrated_name(*this, "E"); }
std::optional<std::string> LPeak::construct_name() const { return "L" + filtrpeak() + "peak"; }
std::optional<std::string> Lmax::construct_name() const { return "L" + filtr() + detector() + "max"; }
std::optional<std::string> Lmin::construct_name() const { return "L" + filtr() + detector() + "min"; }
std::optional<std::string> Spl::construct_name() const { return "L" + filtr() + detector(); }
std::optional<std::string> Ltm3::construct_name() const { return "Ltm3(P" + std::to_string(profile()) + ")"; }
std::optional<std::string> Ltm5::construct_name() const { return "L" + filtr() + detector() + "Teq"; }

Rolling::Rolling(const Json& raw, GeneralPtr general, int profile, int rollingNum)
    : ValueClass(raw, std::move(general), profile), rollingNum_(rollingNum) {
  // The parameter `general` has been moved from and hides the method of that name, hence `this->`.
  const auto& times = this->general()->rollingtimes;
  if (rollingNum < 0 || static_cast<std::size_t>(rollingNum) >= times.size()) {
    throw std::out_of_range("no rolling time num " + std::to_string(rollingNum));
  }
  rtime_ = rolling_time_text(times[static_cast<std::size_t>(rollingNum)]);
}

// Takes off hours, then minutes, and leaves out parts that are zero: 3661 gives "1h1m1s" and 7200
// gives "2h".
std::string Rolling::rolling_time_text(std::int64_t t) {
  std::string text;
  if (t >= 3600) {
    text += std::to_string(t / 3600) + "h";
    t %= 3600;
  }
  if (t >= 60) {
    text += std::to_string(t / 60) + "m";
    t %= 60;
  }
  if (t > 0) text += std::to_string(t) + "s";
  return text.empty() ? "N/A" : text;
}

std::optional<std::string> Rolling::construct_name() const { return integrated_name(*this, "eq," + rtime_); }

}  // namespace quillon
