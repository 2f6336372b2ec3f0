#include "Device/protocol/FramedReply.h"

#include "Device/exceptions.h"
#include "Device/links/ReplyLimits.h"

namespace quillon {

FramedReply read_framed_reply(ConnectionInterface& link, const std::string& command, const FrameLimits& limits,
                              const HeaderDecoder& decode, const std::function<void(const ReplyHeader&)>& onHeader) {
  FramedReply reply;
  int empties = 0;
  // One chunk more; false when the reply ended early.
  auto read_more = [&](int timeoutMs) {
    std::string chunk;
    try {
      chunk = link.read(timeoutMs);
    } catch (const TimeoutError& e) {
      reply.end = FramedReply::End::TimedOut;
      reply.timeout = e.what();
      return false;
    }
    if (chunk.empty()) {
      link.throw_if_peer_closed();
      if (++empties >= limits.emptyChunks) {
        reply.end = FramedReply::End::Silent;
        return false;
      }
      return true;
    }
    empties = 0;
    if (reply.bytes.empty()) reply.bytes = std::move(chunk);
    else reply.bytes += chunk;
    return true;
  };
  while (!(reply.header = decode(reply.bytes))) {
    if (reply.bytes.size() > limits.headerBytes) throw ReplyTooLong(command, limits.headerBytes);
    if (!read_more(limits.headerTimeoutMs)) return reply;
  }
  if (reply.header->length > limits.headerBytes) throw ReplyTooLong(command, limits.headerBytes);
  if (reply.header->count < 0) throw std::runtime_error("reply announces a negative count");
  if (onHeader) onHeader(*reply.header);
  const auto count = static_cast<std::size_t>(reply.header->count);
  while (reply.payload_size() < count) {
    if (!read_more(limits.payloadTimeoutMs)) return reply;
  }
  reply.end = FramedReply::End::Complete;
  return reply;
}

}  // namespace quillon
