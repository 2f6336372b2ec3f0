#pragma once
// The kind of a link. The status report shows it as a one-element list.
#include <string>

#include "core/JsonText.h"

namespace quillon {

enum class connectionEnum { UNDEFINED, USB, TCP };

inline std::string connection_enum_text(connectionEnum kind) {
  switch (kind) {
    case connectionEnum::USB: return "USB";
    case connectionEnum::TCP: return "TCP";
    default: return "Undefined";
  }
}

// The member's value: a one-element list holding its text, e.g. ["USB"].
inline Json connection_enum_value(connectionEnum kind) { return Json::array({connection_enum_text(kind)}); }

}  // namespace quillon
