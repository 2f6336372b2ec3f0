#include "core/ConfigMerge.h"

namespace quillon {

Json deep_merge(const Json& a, const Json& b) {
  Json result = a.is_object() ? a : Json::object();
  if (!b.is_object()) return result;
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto existing = result.find(it.key());
    if (existing != result.end() && existing->is_object() && it.value().is_object()) {
      *existing = deep_merge(*existing, it.value());
    } else {
      result[it.key()] = it.value();
    }
  }
  return result;
}

Json deep_diff_deepest(const Json& old_value, const Json& new_value) {
  if (old_value.is_object() || new_value.is_object()) {
    static const Json empty = Json::object();
    const Json& old_map = old_value.is_object() ? old_value : empty;
    const Json& new_map = new_value.is_object() ? new_value : empty;
    Json diff = Json::object();
    auto visit = [&](const std::string& key) {
      if (diff.contains(key)) return;
      auto o = old_map.find(key);
      auto n = new_map.find(key);
      Json d = deep_diff_deepest(o != old_map.end() ? *o : Json(nullptr), n != new_map.end() ? *n : Json(nullptr));
      if (!d.is_null()) diff[key] = std::move(d);
    };
    for (auto it = old_map.begin(); it != old_map.end(); ++it) visit(it.key());
    for (auto it = new_map.begin(); it != new_map.end(); ++it) visit(it.key());
    return diff;
  }
  if (old_value.is_array() && new_value.is_array()) {
    std::size_t length = std::max(old_value.size(), new_value.size());
    Json list = Json::array();
    bool any = false;
    for (std::size_t i = 0; i < length; ++i) {
      Json d = deep_diff_deepest(i < old_value.size() ? old_value[i] : Json(nullptr),
                                 i < new_value.size() ? new_value[i] : Json(nullptr));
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
