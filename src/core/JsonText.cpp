#include "core/JsonText.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/KeyedHash.h"
#include "core/Numbers.h"
#include "core/ReplyText.h"

namespace quillon {

namespace {

void append_u_escape(std::string& out, unsigned code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", code);
  out += buf;
}

// Decodes one UTF-8 sequence at text[i]; an invalid byte yields U+FFFD and
// advances by one, so bad input never stops a reply from being written.
std::uint32_t next_code_point(const std::string& text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  int length = 0;
  std::uint32_t code = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    length = 2;
    code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    code = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code = (code << 6) | (next & 0x3F);
  }
  static const std::uint32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < min_for_length[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return code;
}

void append_string(std::string& out, const std::string& text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t code = next_code_point(text, i);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code >= 0x20 && code < 0x7F) {
          out += static_cast<char>(code);
        } else if (code >= 0x10000) {
          std::uint32_t v = code - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_u_escape(out, code);
        }
    }
  }
  out += '"';
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: append_double_text(out, value.get<double>()); break;
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
    default: out += "null"; break;
  }
}

// The binary subtype that marks a prewritten part.
constexpr std::uint8_t kPrewrittenSubtype = 0x51;

std::string_view prewritten_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The binary subtype that marks a part written with the reply.
constexpr std::uint8_t kLaterPartSubtype = 0x52;

bool is_later_part(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kLaterPartSubtype;
}

std::size_t later_part_index(const Json& value) {
  std::size_t index = 0;
  const auto& bytes = value.get_binary();
  std::memcpy(&index, bytes.data(), std::min(bytes.size(), sizeof index));
  return index;
}

// indent < 0: the one-line reply form; otherwise the indented file form.
// `parts` writes the parts written with the reply; without it they are null.
void append_value(std::string& out, const Json& value, int indent, int depth, const LaterReplyParts* parts = nullptr) {
  if (is_prewritten(value)) {
    if (indent < 0) {
      out += prewritten_text(value);
    } else {
      append_value(out, parse_json_text(prewritten_text(value), kJsonWalkDepthLimit, kNoJsonContainerLimit), indent, depth);
    }
    return;
  }
  if (is_later_part(value)) {
    if (!parts) {
      out += "null";
    } else if (indent < 0) {
      parts->write(later_part_index(value), out);
    } else {
      append_value(out, parse_json_text(parts->text(later_part_index(value)), kJsonWalkDepthLimit, kNoJsonContainerLimit), indent, depth);
    }
    return;
  }
  if (value.is_object() || value.is_array()) {
    if (static_cast<std::size_t>(depth) >= kJsonWalkDepthLimit) throw std::length_error("JSON value nested too deep to write");
    bool object = value.is_object();
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += indent < 0 ? ", " : ",";
      first = false;
      if (indent >= 0) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth + 1), ' ');
      }
      if (object) {
        append_string(out, it.key());
        out += ": ";
      }
      append_value(out, it.value(), indent, depth + 1, parts);
    }
    if (indent >= 0) {
      out += '\n';
      out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
    }
    out += object ? '}' : ']';
    return;
  }
  append_scalar(out, value);
}

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// Exact comparison of two numbers (booleans count as 0 and 1).
bool numbers_equal(const Json& a, const Json& b) {
  auto as_int = [](const Json& v, std::int64_t& i, std::uint64_t& u, bool& is_unsigned) {
    if (v.is_boolean()) {
      i = v.get<bool>() ? 1 : 0;
      is_unsigned = false;
    } else if (v.is_number_unsigned()) {
      u = v.get<std::uint64_t>();
      is_unsigned = true;
    } else {
      i = v.get<std::int64_t>();
      is_unsigned = false;
    }
  };
  bool a_float = a.is_number_float(), b_float = b.is_number_float();
  if (a_float && b_float) return a.get<double>() == b.get<double>();
  if (a_float || b_float) {
    double d = a_float ? a.get<double>() : b.get<double>();
    const Json& other = a_float ? b : a;
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    bool is_unsigned = false;
    as_int(other, i, u, is_unsigned);
    if (is_unsigned) return d >= 0 && d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == u;
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i;
  }
  std::int64_t ai = 0, bi = 0;
  std::uint64_t au = 0, bu = 0;
  bool a_unsigned = false, b_unsigned = false;
  as_int(a, ai, au, a_unsigned);
  as_int(b, bi, bu, b_unsigned);
  if (a_unsigned && b_unsigned) return au == bu;
  if (a_unsigned) return bi >= 0 && static_cast<std::uint64_t>(bi) == au;
  if (b_unsigned) return ai >= 0 && static_cast<std::uint64_t>(ai) == bu;
  return ai == bi;
}

// Checks the text's shape before anything is built: the position where its
// nesting first passes `maxDepth`, or its objects and lists `maxContainers`.
// A NUL byte is refused wherever it sits (JSON allows none, raw): the
// library would take it for the end of the text and read only what came
// before, so two readers of one body could see two different requests.
void check_text_shape(std::string_view text, std::size_t maxDepth, std::size_t maxContainers) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) throw JsonReadError(nul + 1, "syntax error");
  std::size_t depth = 0;
  std::size_t containers = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) {
        throw JsonReadError(i + 1, "nesting deeper than " + std::to_string(maxDepth) + " levels", true);
      }
      if (++containers > maxContainers) {
        throw JsonReadError(i + 1, "more than " + std::to_string(maxContainers) + " objects and lists", true);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
}

// Builds the value from the parser's events. Members are appended without a
// look-up, and each object's repeated keys are settled once it is closed, so
// the cost stays linear in the text whatever the number of keys (the
// library's own builder looks every key up among the earlier ones).
class LinearJsonBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LinearJsonBuilder(Json& root) : root_(root) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const string_t&) { return add(Json(value)); }
  bool string(string_t& value) { return add(Json(std::move(value))); }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) {
    open_.push_back(place(Json(Json::value_t::object)));
    return true;
  }
  bool key(string_t& name) {
    Json::object_t::Container& members = open_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(name), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    settle_repeated_keys(open_.back()->get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(place(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    failure_ = e.id == 406 ? JsonReadError(0, "number out of range") : JsonReadError(position, "syntax error");
    return false;
  }

  const JsonReadError& failure() const { return failure_; }

 private:
  bool add(Json&& value) {
    place(std::move(value));
    return true;
  }

  Json* place(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  // Members up to which a pairwise look for a repeated key is cheaper than a table.
  static constexpr std::size_t kSmallObject = 8;

  static bool small_object_repeats(const Json::object_t::Container& members) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].first == members[j].first) return true;
      }
    }
    return false;
  }

  // A repeated key keeps its first place and takes its last value, as the
  // ordered map's own insert does.
  static void settle_repeated_keys(Json::object_t& object) {
    using Members = Json::object_t::Container;
    Members& members = object;
    const std::size_t count = members.size();
    if (count < 2) return;
    if (count <= kSmallObject && !small_object_repeats(members)) return;
    std::vector<std::size_t> latest(count);
    std::vector<bool> repeated(count, false);
    bool any = false;
    KeyedViewMap<std::size_t> first;
    first.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      latest[i] = i;
      auto [at, fresh] = first.emplace(members[i].first, i);
      if (!fresh) {
        latest[at->second] = i;
        repeated[i] = true;
        any = true;
      }
    }
    if (!any) return;
    Members kept;
    kept.reserve(first.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (!repeated[i]) kept.emplace_back(members[i].first, std::move(members[latest[i]].second));
    }
    members.swap(kept);
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  JsonReadError failure_{0, "unreadable JSON"};
};

}  // namespace

JsonReadError::JsonReadError(std::size_t positionIn, std::string kindIn, bool pastBoundIn)
    : std::runtime_error(positionIn > 0 ? "at byte " + std::to_string(positionIn) + ": " + kindIn : kindIn),
      position(positionIn),
      kind(std::move(kindIn)),
      pastBound(pastBoundIn) {}

Json parse_json_text(std::string_view text, std::size_t maxDepth, std::size_t maxContainers) {
  check_text_shape(text, maxDepth, maxContainers);
  Json result;
  LinearJsonBuilder builder(result);
  bool complete = false;
  try {
    complete = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception&) {
    throw JsonReadError(0, "unreadable JSON");
  }
  if (!complete) throw builder.failure();
  return result;
}

std::size_t json_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

std::string to_reply_text(const Json& value) {
  std::string out;
  append_value(out, value, -1, 0);
  return out;
}

std::string to_file_text(const Json& value) {
  std::string out;
  append_value(out, value, 4, 0);
  return out;
}

std::string json_string_text(const std::string& text) {
  std::string out;
  append_string(out, text);
  return out;
}

void append_reply_text(std::string& out, const Json& value) { append_value(out, value, -1, 0); }

void append_json_string(std::string& out, const std::string& text) { append_string(out, text); }

Json prewritten_json(const std::string& replyText) {
  return Json::binary(Json::binary_t::container_type(replyText.begin(), replyText.end()), kPrewrittenSubtype);
}

bool is_prewritten(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kPrewrittenSubtype;
}

Json LaterReplyParts::add(Writer writer) {
  const std::size_t index = writers_.size();
  writers_.push_back(std::move(writer));
  Json::binary_t::container_type bytes(sizeof index);
  std::memcpy(bytes.data(), &index, sizeof index);
  return Json::binary(std::move(bytes), kLaterPartSubtype);
}

void LaterReplyParts::write(std::size_t index, std::string& out) const {
  if (index >= writers_.size()) {
    out += "null";
    return;
  }
  writers_[index](out);
}

std::string LaterReplyParts::text(std::size_t index) const {
  std::string out;
  write(index, out);
  return out;
}

void append_reply_text(std::string& out, const Json& value, const LaterReplyParts& parts) {
  append_value(out, value, -1, 0, &parts);
}

Json expanded_json(const Json& value, const LaterReplyParts& parts) {
  if (is_later_part(value)) return parse_json_text(parts.text(later_part_index(value)), kJsonWalkDepthLimit, kNoJsonContainerLimit);
  if (is_prewritten(value)) return parse_json_text(prewritten_text(value), kJsonWalkDepthLimit, kNoJsonContainerLimit);
  if (!value.is_structured()) return value;
  Json out = value.is_object() ? Json::object() : Json::array();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) {
      // The keys are unique already: appended without a look-up.
      static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>()).emplace_back(it.key(), expanded_json(it.value(), parts));
    } else {
      out.push_back(expanded_json(it.value(), parts));
    }
  }
  return out;
}

Json expanded_json(const Json& value) {
  if (is_prewritten(value)) return parse_json_text(prewritten_text(value), kJsonWalkDepthLimit, kNoJsonContainerLimit);
  if (!value.is_structured()) return value;
  Json out = value.is_object() ? Json::object() : Json::array();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) {
      // The keys are unique already: appended without a look-up.
      static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>()).emplace_back(it.key(), expanded_json(it.value()));
    } else {
      out.push_back(expanded_json(it.value()));
    }
  }
  return out;
}

bool json_equal(const Json& a, const Json& b) {
  if (is_numeric(a) && is_numeric(b)) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // b's entries by key, so that large maps compare in linear time.
    KeyedViewMap<const Json*> others;
    others.reserve(b.size());
    for (auto it = b.begin(); it != b.end(); ++it) others.emplace(it.key(), &it.value());
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = others.find(it.key());
      if (other == others.end() || !json_equal(it.value(), *other->second)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

}  // namespace quillon
