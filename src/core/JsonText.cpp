#include "JsonText.h"

namespace quillon {

// Provisional forms; the exact writers replace these.
std::string to_reply_text(const Json& value) { return value.dump(-1, ' ', true); }
std::string to_file_text(const Json& value) { return value.dump(4, ' ', true); }

}  // namespace quillon
