#pragma once
// Failure types of the device layer. Everything else is a plain
// std::runtime_error; handlers that treat these apart catch them first.
#include <stdexcept>
#include <string>

#include "core/RequestErrors.h"

namespace quillon {

// The instrument behind a link is gone. Carries no text.
class Disconnected : public std::runtime_error {
 public:
  Disconnected() : std::runtime_error("") {}
};

// Nothing arrived within a read's time-out (serial and TCP links). The part
// read tells it apart from every other failure.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quillon
