#pragma once
// What the history takes of a record: its serial and its numbers.
#include <string>

#include "Measurement/HistorySample.h"

namespace quillon {

class Measurement;

// The record's context.deviceInfo.serial.
std::string history_serial_of(const Measurement& record);

// The header, types and the three value lists of a record. Each value is
// taken as first read (its original number and unit where it has them), so a
// request that converted the record's values in place cannot reach the ring.
HistorySample history_sample_of(const Measurement& record);

}  // namespace quillon
