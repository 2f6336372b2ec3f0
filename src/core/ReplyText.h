#pragma once
// Writing a reply piece by piece in the reply form of JsonText.h, and parts
// of a reply written ahead as text.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

// The reply form of a value, a text and a real number, appended to `out`
// with no allocation beyond its growth.
void append_reply_text(std::string& out, const Json& value);
void append_json_string(std::string& out, const std::string& text);
void append_double_text(std::string& out, double value);

// A part of a reply written ahead in the reply form: the reply writer copies
// it as it is, so a long list is written once, straight from its numbers,
// with no JSON value per element. It must hold no credential (the log's
// masking does not look into it). The file form reads it back first.
Json prewritten_json(const std::string& replyText);
bool is_prewritten(const Json& value);
// `value` with every prewritten part read back into JSON values.
Json expanded_json(const Json& value);

// Parts of a reply written only when the reply itself is written, straight
// into its text: a long list is then made once, in place, from its numbers,
// with no copy. The reply holds a placeholder per part; a writer that is
// given no parts writes null for it. A part must hold no credential.
class LaterReplyParts {
 public:
  using Writer = std::function<void(std::string& out)>;
  // The placeholder of a part that `writer` appends in the reply form.
  Json add(Writer writer);
  void write(std::size_t index, std::string& out) const;
  std::string text(std::size_t index) const;

 private:
  std::vector<Writer> writers_;
};
void append_reply_text(std::string& out, const Json& value, const LaterReplyParts& parts);
// `value` with every part of `parts` and every prewritten part read back
// into JSON values.
Json expanded_json(const Json& value, const LaterReplyParts& parts);

}  // namespace quillon
