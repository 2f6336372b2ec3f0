#pragma once
// "getSpectrumHistory": up to an hour of per-second spectra of each
// connected instrument, whole bands or single axes of vibration bands.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/JsonText.h"
#include "requestActions/DeviceAction.h"

namespace quillon {

// An axis tag at the start of a name: "[", X, Y or Z in either case, "]",
// then any white space. The axis index (0 X, 1 Y, 2 Z) and where the bare
// band name starts, or no value.
std::optional<std::pair<int, std::size_t>> match_axis_tag(const std::string& name);

// One output of a band: the key as requested and an axis index, or no axis
// for the whole band.
using AxisOutput = std::pair<std::string, std::optional<int>>;

struct AxisMap {
  std::optional<std::set<std::string>> bare_filter;  // no value: every band
  std::map<std::string, std::vector<AxisOutput>> axis_map;
};

// Splits the requested names; throws std::invalid_argument for a name that
// is not a text.
AxisMap _parse_axis_map(const Json& requestedvalues);

class getHistoricalSpectrumAction : public DeviceAction {
 public:
  explicit getHistoricalSpectrumAction(std::shared_ptr<PartSizeChooser> dsc = nullptr,
                                       DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
