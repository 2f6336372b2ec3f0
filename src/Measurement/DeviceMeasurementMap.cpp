/*
 * Fills the tables that tie a result letter to a class name, an optional rolling number and a
 * function that builds the value. Base constructors run first, so each model starts from the
 * general table and then adds, sets again or removes letters.
 */
#include "Measurement/DeviceMeasurementMap.h"

#include "Measurement/SoundValues.h"
#include "Measurement/VibrationValues.h"

namespace quillon {

namespace {

// The class is fixed at compile time and the entry carries no rolling number.
template <class T>
MeasurementMapEntry entry() {
  return {std::string(T::kClassName), std::nullopt,
          [](const Json& text, const MeasurementValue::GeneralPtr& general, int profile) -> ValuePtr {
            return make_value<T>(text, general, profile);
          }};
}

MeasurementMapEntry rolling(int rollingNum) {
  // The number is stored in the entry and also captured by copy, so the builder stays usable after
  // this function returns.
  return {std::string(Rolling::kClassName), rollingNum,
          [rollingNum](const Json& text, const MeasurementValue::GeneralPtr& general, int profile) -> ValuePtr {
            return make_value<Rolling>(text, general, profile, rollingNum);
          }};
}

}  // namespace

DeviceMeasurementMap::DeviceMeasurementMap() {
  set("P", entry<LPeak>());
  set("M", entry<Lmax>());
  set("N", entry<Lmin>());
  set("S", entry<Spl>());
  set("R", entry<Leq>());
  set("U", entry<Sel>());
  set("Y", entry<Ltm3>());
  set("Z", entry<Ltm5>());
  set("g", rolling(0));
  set("G", rolling(1));
}

// Rolling number 1 sits under "h" instead of "G"; "g" keeps number 0.
RZ875MeasurementMap::RZ875MeasurementMap() {
  remove("G");
  set("h", rolling(1));
}

// Both rolling values move, from "g" and "G" to "o" and "O".
RZ520MeasurementMap::RZ520MeasurementMap() {
  set("o", rolling(0));
  set("O", rolling(1));
  remove("g");
  remove("G");
}

RZ870MeasurementMap::RZ870MeasurementMap() {
  set("h", rolling(1));
  remove("G");
}

VibrationMeasurementMap::VibrationMeasurementMap() {
  set("R", entry<RMS>());
  set("P", entry<Peak>());
  set("M", entry<Max>());
  set("Q", entry<P_P>());
  set("O", entry<PeakVector>());
}

// "R" and "O" are set again with this model's own classes, while P, M and Q stay as the general
// table has them.
RZ410VibrationsMap::RZ410VibrationsMap() {
  set("R", entry<aw>());
  set("O", entry<awv>());
  set("t", entry<VDVR>());
  set("r", entry<aren>());
  set("f", entry<A8>());
  set("c", entry<CExp>());
  set("s", entry<msdv>());
  set("H", entry<VDV>());
  set("F", entry<CRF>());
}

RZ740VibrationsMap::RZ740VibrationsMap() {
  set("d", entry<DF>());
  set("F", entry<CRF>());
}

}  // namespace quillon
