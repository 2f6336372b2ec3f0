#pragma once
// Failure types of the device layer. Everything else is a plain
// std::runtime_error; handlers that treat these apart catch them first.
#include <stdexcept>
#include <string>

#include "core/RequestErrors.h"

namespace quillon {

// The instrument behind a link is gone; the text says so in every failure
// line and message that passes it on.
class Disconnected : public std::runtime_error {
 public:
  Disconnected() : std::runtime_error("instrument disconnected") {}
  // Given up on for a reason of its own ("link timed out after N s").
  explicit Disconnected(const std::string& reason) : std::runtime_error("instrument disconnected: " + reason) {}
};

// Nothing arrived within a read's time-out (serial and TCP links). The part
// read tells it apart from every other failure.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& message) : std::runtime_error(message) {}
  // "link timed out after N s", the wait given in milliseconds.
  static TimeoutError after(long long waitedMs, const std::string& during = {}) {
    std::string seconds = std::to_string(waitedMs / 1000);
    if (waitedMs % 1000 != 0) {
      std::string fraction = std::to_string(1000 + waitedMs % 1000).substr(1);
      while (fraction.back() == '0') fraction.pop_back();
      seconds += "." + fraction;
    }
    return TimeoutError("link timed out after " + seconds + " s" + (during.empty() ? "" : " " + during));
  }
};

}  // namespace quillon
