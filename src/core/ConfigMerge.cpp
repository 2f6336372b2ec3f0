/*
 * Merges two configurations and computes their difference, both by recursion over nested maps.
 * Each level builds a hash map of key views, so the cost grows with the number of keys and not
 * with its square. New members are appended straight to the object's container, which does not
 * look for an existing key; the code around each append has to make sure that the key is new.
 */
#include "core/ConfigMerge.h"

#include <string_view>

#include "core/KeyedHash.h"

namespace quillon {

namespace {

using Members = Json::object_t::Container;

// Each key of `object` with its entry, for look-ups in constant time: a
// caller's map may hold many keys. The views point into `object`'s own keys.
KeyedViewMap<const Json*> entries_of(const Json& object) {
  KeyedViewMap<const Json*> entries;
  if (!object.is_object()) return entries;
  entries.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) entries.emplace(it.key(), &it.value());
  return entries;
}

}  // namespace

Json deep_merge(const Json& a, const Json& b) {
  // Anything but a map counts as an empty map on the left and adds nothing on the right, so the
  // result is a map in every case.
  Json result = a.is_object() ? a : Json::object();
  if (!b.is_object()) return result;
  // Where each key sits in `result`, by views into a's and b's keys, which
  // stay put while `result` grows.
  KeyedViewMap<std::size_t> place;
  place.reserve(result.size() + b.size());
  if (a.is_object()) {
    std::size_t index = 0;
    for (auto it = a.begin(); it != a.end(); ++it) place.emplace(it.key(), index++);
  }
  Members& members = result.get_ref<Json::object_t&>();
  for (auto it = b.begin(); it != b.end(); ++it) {
    // The index offered is the slot a new member would take. With a = {x, y} and b = {y, z}, y is
    // found at 1 and replaced or merged, while z is new and lands at 2.
    auto [at, fresh] = place.emplace(it.key(), members.size());
    if (fresh) {
      members.emplace_back(it.key(), it.value());
      continue;
    }
    Json& existing = members[at->second].second;
    if (existing.is_object() && it.value().is_object()) {
      existing = deep_merge(existing, it.value());
    } else {
      existing = it.value();
    }
  }
  return result;
}

Json deep_diff_deepest(const Json& old_value, const Json& new_value) {
  // A side that is not a map counts as having no keys: 5 against {"a": 1} gives {"a": {"old":
  // null, "new": 1}}, and the 5 does not appear.
  if (old_value.is_object() || new_value.is_object()) {
    const auto older = entries_of(old_value);
    const auto newer = entries_of(new_value);
    static const Json none;
    Json diff = Json::object();
    Members& members = diff.get_ref<Json::object_t&>();
    auto visit = [&](const std::string& key, const Json& o, const Json& n) {
      Json d = deep_diff_deepest(o, n);
      if (!d.is_null()) members.emplace_back(key, std::move(d));
    };
    if (old_value.is_object()) {
      for (auto it = old_value.begin(); it != old_value.end(); ++it) {
        auto n = newer.find(it.key());
        visit(it.key(), it.value(), n != newer.end() ? *n->second : none);
      }
    }
    if (new_value.is_object()) {
      for (auto it = new_value.begin(); it != new_value.end(); ++it) {
        // Keys on both sides were visited in the loop above; visiting them again would append a
        // duplicate member.
        if (!older.contains(it.key())) visit(it.key(), none, it.value());
      }
    }
    return diff;
  }
  if (old_value.is_array() && new_value.is_array()) {
    std::size_t length = std::max(old_value.size(), new_value.size());
    Json list = Json::array();
    bool any = false;
    for (std::size_t i = 0; i < length; ++i) {
      Json d = deep_diff_deepest(i < old_value.size() ? old_value[i] : Json(nullptr),
                                 i < new_value.size() ? new_value[i] : Json(nullptr));
      // Equal positions stay as null to keep the indexes aligned: [1, 2] against [1, 3, 4] gives
      // null, then old 2 and new 3, then old null and new 4.
      any = any || !d.is_null();
      list.push_back(std::move(d));
    }
    return any ? list : Json(nullptr);
  }
  if (json_equal(old_value, new_value)) return nullptr;
  Json leaf = Json::object();
  leaf["old"] = old_value;
  leaf["new"] = new_value;
  return leaf;
}

}  // namespace quillon
