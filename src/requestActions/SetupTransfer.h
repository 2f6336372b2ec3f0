#pragma once
// Writing a setup file to one instrument and loading it there, with the
// outcome as an error text for that instrument.
#include <optional>
#include <string>

#include "Device/Device.h"
#include "requestActions/setupFile.h"

namespace quillon {

// The refusal text of a setup whose name cannot go into an instrument
// command, or no value when the name is fine.
std::optional<std::string> refused_setup_name(const setupFile& setup);

// Stops the measurement, uploads `setup` and loads it by its name. No value
// when both went through, else the error text naming the instrument.
// Disconnected and the compatibility check's errors pass to the caller.
std::optional<std::string> write_and_load_setup(Device& device, const setupFile& setup, bool overwrite);

}  // namespace quillon
