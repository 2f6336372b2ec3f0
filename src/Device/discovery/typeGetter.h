#pragma once
// Identification of a new link before any object is built for it: the
// type code ("#1,U?;") and the subtype ("#7,US;"), each up to 10 tries.
#include <chrono>
#include <functional>
#include <string>

#include "Device/links/ConnectionInterface.h"

namespace quillon {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Throw std::runtime_error "Failed to get dev type" / "Failed to get dev subtype".
std::string _get_type(ConnectionInterface& interface, const Sleeper& sleep = nullptr);
std::string _get_subtype(ConnectionInterface& interface, const Sleeper& sleep = nullptr);

}  // namespace quillon
