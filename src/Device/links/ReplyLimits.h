#pragma once
// The largest reply an instrument may give to one command. A reply that grows
// past it is no legal reply: the command fails instead of the buffer growing.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon {

// Text replies (identity, status, setup state, folder answers).
inline constexpr std::size_t kTextReplyLimit = 4096;
// Result replies ("#2,..."), also when relayed through a docking station.
inline constexpr std::size_t kResultReplyLimit = 16384;
// A spectrum reply: "#3;", a marker byte, a 16-bit length and that many bytes.
inline constexpr std::size_t kSpectrumReplyLimit = 6 + 65535;
// The header of a counted byte reply ("#D,r,...,N;" before its payload).
inline constexpr std::size_t kCountedHeaderLimit = 256;
// Bytes thrown away by one drain of a link, so a streaming peer cannot hold it.
inline constexpr std::size_t kDrainLimit = 1 << 20;

// The limit of the ';'-terminated reply to `command`.
std::size_t text_reply_limit(std::string_view command);

class ReplyTooLong : public std::runtime_error {
 public:
  ReplyTooLong(std::string_view command, std::size_t limit);
};

// Throws ReplyTooLong when `reply` is longer than the limit of `command`.
void check_reply_length(std::string_view command, const std::string& reply);

}  // namespace quillon
