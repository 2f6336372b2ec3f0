#include "UserInterface/WsClientFrames.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "core/Utf8.h"

namespace quillon {

namespace {

constexpr unsigned kCloseOpcode = 0x8;

// The codes a peer may send (RFC 6455 section 7.4 and the registry, as Beast
// takes them): 1004 to 1006 and 1015 are never sent, 1016 to 2999 are
// reserved, and nothing is defined below 1000 or from 5000 on.
bool sendable_close_code(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
}

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::size_t WsClientFrames::mend_close(char* frame, std::size_t length) {
  const auto* key = reinterpret_cast<const unsigned char*>(frame + 2);
  const std::size_t size = length - 6;
  // No code (the peer's 1005) is answered with 1000; one byte Beast refuses.
  if (size < 2) return length;
  char payload[125];
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(frame[6 + i] ^ key[i % 4]);
  const unsigned code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  unsigned answer = 0;
  if (!sendable_close_code(code)) {
    answer = 1002;
  } else if (!is_valid_utf8(std::string_view(payload + 2, size - 2))) {
    answer = 1007;
  }
  if (answer == 0) return length;
  // The same frame with the answer as its code and no reason: Beast echoes it.
  frame[1] = static_cast<char>(0x80 | 2);
  frame[6] = static_cast<char>((answer >> 8) ^ key[0]);
  frame[7] = static_cast<char>((answer & 0xFF) ^ key[1]);
  return 8;
}

WsClientFrames::Verdict WsClientFrames::scan(char* bytes, std::size_t size) {
  Verdict verdict;
  std::size_t end = size;
  std::size_t i = 0;
  auto stop_at = [&](std::size_t at) {
    verdict.passed = at;
    verdict.end = end;
    return verdict;
  };
  while (i < end) {
    if (payloadLeft_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, end - i));
      payloadLeft_ -= take;
      i += take;
      if (payloadLeft_ == 0 && endsMessage_ && bound_) return stop_at(i);
      continue;
    }
    if (headerHave_ == 0 && (static_cast<unsigned char>(bytes[i]) & 0x0F) == kCloseOpcode) {
      // A close frame goes on only once it is whole, so that it can be mended.
      if (end - i < 2) return stop_at(i);
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      const std::size_t length = second & 0x7F;
      // Unmasked or too long: Beast refuses it itself (1002); it passes as any frame.
      if ((second & 0x80) != 0 && length <= 125) {
        const std::size_t frame = 2 + 4 + length;
        if (end - i < frame) return stop_at(i);
        const std::size_t mended = mend_close(bytes + i, frame);
        if (mended < frame) {
          std::memmove(bytes + i + mended, bytes + i + frame, end - i - frame);
          end -= frame - mended;
        }
        i += mended;
        continue;
      }
    }
    header_[headerHave_++] = static_cast<unsigned char>(bytes[i++]);
    if (headerHave_ < 2) continue;
    const unsigned short7 = header_[1] & 0x7F;
    const std::size_t extended = short7 == 126 ? 2 : short7 == 127 ? 8 : 0;
    const std::size_t headerSize = 2 + extended + ((header_[1] & 0x80) != 0 ? 4 : 0);
    if (headerHave_ < headerSize) continue;
    std::uint64_t length = short7;
    if (extended > 0) {
      length = 0;
      for (std::size_t k = 0; k < extended; ++k) length = (length << 8) | header_[2 + k];
    }
    headerHave_ = 0;
    payloadLeft_ = length;
    const unsigned opcode = header_[0] & 0x0F;
    // Control frames (pings, pongs) are no part of a message.
    endsMessage_ = opcode < kCloseOpcode && (header_[0] & 0x80) != 0;
    if (opcode >= kCloseOpcode) continue;
    if (opcode != 0) messageBytes_ = 0;  // text or binary: a new message
    messageBytes_ = saturated_sum(messageBytes_, saturated_sum(headerSize, length));
    if (bound_ && messageBytes_ > *bound_) {
      // Refused on the frame's length, before its payload is read.
      verdict.tooLarge = true;
      return stop_at(i);
    }
    if (length == 0 && endsMessage_ && bound_) return stop_at(i);
  }
  return stop_at(end);
}

}  // namespace quillon
