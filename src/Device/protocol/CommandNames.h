#pragma once
// Names that go into instrument commands (setup names, file names) must not
// be able to end the command or start another one.
#include <string_view>

namespace quillon {

inline bool command_name_allowed(std::string_view name) {
  for (unsigned char c : name) {
    if (c == ';' || c == ',' || c == '#' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace quillon
