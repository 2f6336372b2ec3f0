#pragma once
// The bound on a configuration that a client asks to save: the saved file
// stays small, shallow and quick to write whatever a caller sends.
#include <cstddef>
#include <optional>
#include <string>

#include "core/JsonText.h"

namespace quillon {

struct ConfigBounds {
  std::size_t maxFileBytes = 1024 * 1024;  // config.json as written
  std::size_t maxLevels = 16;              // containers below a section ("app", "ui")
  std::size_t maxTextBytes = 64 * 1024;    // each text, keys included
};

// The first bound that `candidate` (the whole configuration) passes, as a
// text for the client; none when it keeps them all.
std::optional<std::string> config_bound_problem(const Json& candidate, const ConfigBounds& bounds = {});

}  // namespace quillon
