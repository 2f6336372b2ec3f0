#pragma once
// The measurement layer in one include: the record, its parser and context,
// the values and unit conversion, band labels, the live-value store and the
// result-letter maps.
#include "Measurement.h"
#include "MeasurementParser.h"
#include "MeasurementContext.h"
#include "Value.h"
#include "UnitConverter.h"
#include "SpectrumLabel.h"
#include "LastValueContainer.h"
#include "DeviceMeasurementMap.h"
#include "MeasurementMapFactory.h"
