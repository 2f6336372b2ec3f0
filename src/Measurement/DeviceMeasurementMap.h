#pragma once
// The per-model result-letter maps, for sound and for vibration.
#include "Measurement/MeasurementMap.h"

namespace quillon {

// The general sound table: P M N S R U Y Z g G.
class DeviceMeasurementMap : public MeasurementMap {
 public:
  DeviceMeasurementMap();
};

class RZ410MeasurementMap : public DeviceMeasurementMap {
 public:
  RZ410MeasurementMap() = default;
};

class RZ875MeasurementMap : public DeviceMeasurementMap {
 public:
  RZ875MeasurementMap();
};

class RZ520MeasurementMap : public DeviceMeasurementMap {
 public:
  RZ520MeasurementMap();
};

class RZ870MeasurementMap : public DeviceMeasurementMap {
 public:
  RZ870MeasurementMap();
};

// The general vibration table: R P M Q O.
class VibrationMeasurementMap : public MeasurementMap {
 public:
  VibrationMeasurementMap();
};

class RZ410VibrationsMap : public VibrationMeasurementMap {
 public:
  RZ410VibrationsMap();
};

class RZ740VibrationsMap : public VibrationMeasurementMap {
 public:
  RZ740VibrationsMap();
};

}  // namespace quillon
