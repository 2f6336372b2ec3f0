#pragma once
// A request parameter of the wrong form or out of range: the client is told
// which parameter and what it must be, never the generic failure text.
#include <string>
#include <string_view>

#include "core/RequestErrors.h"

namespace quillon {

// A settings request that carries no "Params" object.
inline constexpr const char* kMissingConfigParam = "missing config param";

// 'The "<key>" parameter must be <expected>'.
class BadParameter : public requestException {
 public:
  BadParameter(std::string_view key, std::string_view expected)
      : requestException("The \"" + std::string(key) + "\" parameter must be " + std::string(expected)) {}
};

}  // namespace quillon
