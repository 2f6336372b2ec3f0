#pragma once
// The serial the beacon announces when the unit has no real one: the
// hardware address of a physical interface or, without one, a random one,
// chosen once and kept in a small file in the data folder, so a restart or
// an adapter plugged in later never changes what the unit announces.
#include <filesystem>
#include <string>

#include "links/BeaconHostFacts.h"

namespace quillon {

// The serial kept in `file`; when there is none (or the file holds no
// serial of that form), the one `facts` give now, written to `file` for the
// next starts. A write that fails is logged and the serial used all the same.
std::string kept_machine_serial(const std::filesystem::path& file, const BeaconHostFacts& facts, LoggerClass& log);

}  // namespace quillon
