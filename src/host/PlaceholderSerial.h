#pragma once
// Whether a hardware serial is a text that firmware ships in place of one
// ("To Be Filled By O.E.M.", "Default string", all zeros, ...). Such a text
// is the same on many machines, so it identifies none of them.
#include <string_view>

namespace quillon {

// Case, white space and punctuation are not looked at.
bool is_placeholder_serial(std::string_view serial);

}  // namespace quillon
