#pragma once
// The measurement layer in one include: the record, its parser and context,
// the values and unit conversion, band labels, the live-value store and the
// result-letter maps.
#include "Measurement/DeviceMeasurementMap.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementMapFactory.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/SpectrumLabel.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/Value.h"
