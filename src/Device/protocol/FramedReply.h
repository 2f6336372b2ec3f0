#pragma once
// Reading one binary reply of an instrument: a header that announces how many
// payload bytes follow, then exactly those bytes, however the link cuts the
// reply into chunks. Spectra, folder blocks and file parts all come this way.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Device/links/ConnectionInterface.h"

namespace quillon {

// A header as far as it is understood: where the payload starts and how many
// bytes it has.
struct ReplyHeader {
  std::size_t length = 0;
  long long count = 0;
};

// Reads the header from the bytes so far: no value while it is incomplete.
// Throws when the bytes cannot be a header of this reply.
using HeaderDecoder = std::function<std::optional<ReplyHeader>(const std::string& bytes)>;

struct FrameLimits {
  // The header is complete within this many bytes, or the reply is refused.
  std::size_t headerBytes = 256;
  int headerTimeoutMs = 5000;   // per read until the header is complete
  int payloadTimeoutMs = 5000;  // per read of the payload
  // Empty chunks in a row that count as the instrument falling silent.
  int emptyChunks = 1;
};

struct FramedReply {
  enum class End { Complete, Silent, TimedOut };
  // Header, payload and whatever else came with the last chunk.
  std::string bytes;
  std::optional<ReplyHeader> header;
  End end = End::Complete;
  // The link's own words when a read timed out.
  std::string timeout;
  // Payload bytes in `bytes` (all of them, past the count included).
  std::size_t payload_size() const { return header ? bytes.size() - header->length : 0; }
};

// Reads inside the caller's transaction. A silent link or a read time-out
// ends the reply early (see `end`); `Disconnected`, link failures and
// `ReplyTooLong` pass through. `onHeader` runs once the header is complete,
// before the payload is read.
FramedReply read_framed_reply(ConnectionInterface& link, const std::string& command, const FrameLimits& limits,
                              const HeaderDecoder& decode,
                              const std::function<void(const ReplyHeader&)>& onHeader = nullptr);

}  // namespace quillon
