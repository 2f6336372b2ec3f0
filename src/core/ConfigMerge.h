#pragma once
// Laying one configuration over another, and the difference of two.
#include "core/JsonText.h"

namespace quillon {

// `b` laid over `a`: b's entries win, two maps under one key merge to any
// depth, lists and other values are replaced whole. Entries keep a's order,
// then the keys new in b. The result shares nothing with either argument.
Json deep_merge(const Json& a, const Json& b);

// Where either side is a map: a map with an entry for every key whose own
// difference is not null (equal maps give empty maps, not null). Two lists:
// per-position differences, or null when none differs. Other values:
// {"old": ..., "new": ...} when unequal by value (8000 equals 8000.0, true
// equals 1), else null.
Json deep_diff_deepest(const Json& old_value, const Json& new_value);

}  // namespace quillon
