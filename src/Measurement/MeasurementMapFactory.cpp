/*
 * Turns a type code into a concrete map class in one place, with_map_class(), so create() and
 * shared() cannot choose differently. The class reaches the visitor as an empty type tag, and a
 * map is built only inside the visitor.
 */
#include "Measurement/MeasurementMapFactory.h"

#include <type_traits>

#include "Measurement/DeviceMeasurementMap.h"

namespace quillon {
namespace {

// Calls visit(std::type_identity<Map>{}) with the map class of the type code.
template <class Visit>
decltype(auto) with_map_class(const std::string& deviceType, bool vibrations, Visit&& visit) {
  // The flag is tested first because one code can have a map of each kind: "410" gives
  // RZ410VibrationsMap with it and RZ410MeasurementMap without.
  if (vibrations) {
    if (deviceType == "410") return visit(std::type_identity<RZ410VibrationsMap>{});
    if (deviceType == "740" || deviceType == "745") return visit(std::type_identity<RZ740VibrationsMap>{});
    return visit(std::type_identity<VibrationMeasurementMap>{});
  }
  if (deviceType == "410") return visit(std::type_identity<RZ410MeasurementMap>{});
  if (deviceType == "875") return visit(std::type_identity<RZ875MeasurementMap>{});
  if (deviceType == "870") return visit(std::type_identity<RZ870MeasurementMap>{});
  if (deviceType == "520") return visit(std::type_identity<RZ520MeasurementMap>{});
  return visit(std::type_identity<DeviceMeasurementMap>{});
}

}  // namespace

std::unique_ptr<MeasurementMap> MeasurementMapFactory::create(const std::string& deviceType, bool vibrations) {
  // The return type is spelled out because all branches of with_map_class() must yield the same
  // type.
  return with_map_class(deviceType, vibrations, [](auto map_class) -> std::unique_ptr<MeasurementMap> {
    return std::make_unique<typename decltype(map_class)::type>();
  });
}

// The static belongs to the visitor's instantiation for a class, so vibration codes "740" and
// "745" get the same object.
const MeasurementMap& MeasurementMapFactory::shared(const std::string& deviceType, bool vibrations) {
  return with_map_class(deviceType, vibrations, [](auto map_class) -> const MeasurementMap& {
    // One per map class, built on first use.
    static const typename decltype(map_class)::type map;
    return map;
  });
}

}  // namespace quillon
