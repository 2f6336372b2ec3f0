#pragma once
// Decoders of the setup reply items ("F2:1", "C1:1", "D1m", "f2", ...) into
// the decoded setup. A bad item is logged and skipped.
#include <map>
#include <string>
#include <vector>

#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"

namespace quillon {

// The fixed code tables of the setup items.
struct MeasurementMaps {
  static const std::map<std::string, std::string>& filternames();
  static const std::map<std::string, std::string>& peakfilternames();
  static const std::map<std::string, std::string>& spectrumfilters();
  static const std::map<std::string, std::string>& detecorsnames();
};

using TimeMultiplier = std::map<char, std::int64_t>;

class GeneralParser {
 public:
  virtual ~GeneralParser() = default;

  MeasurementGeneral parseGeneral(const std::vector<std::string>& values, const MeasurementContext& context,
                                  int profiles_number = 3) const;
  void fillValues(const std::vector<std::string>& values, const MeasurementContext& context, int profiles_number,
                  MeasurementGeneral& r, const MeasurementMaps& maps, const TimeMultiplier& timemultiplier) const;
  // Decodes one item; throws on a bad one.
  virtual void fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                               const MeasurementMaps& maps, const TimeMultiplier& timemultiplier,
                               const std::string& value) const;
  virtual void LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const;

  // The profile number p of an item of the form <letter><any one character>:<p>,
  // p in 1..profiles_number written without leading zeros; 0 otherwise.
  static int profile_of_item(const std::string& item, char letter, int profiles_number);

  // Setup items that failed to decode on this thread so far.
  static std::uint64_t failures_on_this_thread() noexcept;
};

// RZ415: Leq integration per profile ("L1:1").
class General415Parser : public GeneralParser {
 public:
  void LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const override;
};

// RZ875: an extra frequency band item ("A0" full, "A1" audio).
class General875Parser : public GeneralParser {
 public:
  void fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                       const MeasurementMaps& maps, const TimeMultiplier& timemultiplier,
                       const std::string& value) const override;
};

}  // namespace quillon
