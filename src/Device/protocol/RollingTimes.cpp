#include "Device/protocol/RollingTimes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "Device/protocol/connectionHelper.h"
#include "core/Numbers.h"

namespace quillon {
namespace {

// The last two fields of the reply without its closing character (one
// field when it has no separator), as views into `reply`.
std::vector<std::string_view> last_two_pieces(const std::string& reply) {
  std::string_view body(reply);
  if (!body.empty()) body.remove_suffix(1);
  const std::size_t last = body.rfind(',');
  if (last == std::string_view::npos) return {body};
  const std::size_t before = last == 0 ? std::string_view::npos : body.rfind(',', last - 1);
  const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
  return {body.substr(from, last - from), body.substr(last + 1)};
}

}  // namespace

std::vector<long long> rolling_times_from_reply(const std::string& reply) {
  std::vector<long long> out;
  for (const auto& piece : last_two_pieces(reply)) {
    const auto value = parse_int(piece.size() > 3 ? piece.substr(3) : std::string_view(), 10,
                                 NumberSyntax{.allow_blanks = true, .allow_underscores = true, .allow_non_finite = false});
    if (!value) return {};
    out.push_back(*value);
  }
  return out;
}

std::vector<long long> rolling_times_with_units(const std::string& reply) {
  std::vector<long long> out;
  const NumberSyntax syntax{.allow_blanks = true, .allow_underscores = true, .allow_non_finite = false};
  for (const auto& piece : last_two_pieces(reply)) {
    if (!piece.empty() && piece.back() == 'm') {
      const auto minutes = parse_int(piece.substr(0, piece.size() - 1), 10, syntax);
      if (!minutes) return {};
      // Beyond what seconds in 64 bits can hold: the item failed.
      if (*minutes > INT64_MAX / 60 || *minutes < INT64_MIN / 60)
        throw std::out_of_range("rolling time out of range: " + std::string(piece.substr(0, 32)));
      out.push_back(*minutes * 60);
    } else {
      const auto seconds = parse_int(piece, 10, syntax);
      if (!seconds) return {};
      out.push_back(*seconds);
    }
  }
  return out;
}

}  // namespace quillon
