#include "Device/links/ConnectionInterface.h"

#include <stdexcept>

#include "Device/exceptions.h"
#include "Device/links/ReplyLimits.h"

namespace quillon {

ConnectionInterface::ConnectionInterface(int defaultTimeout_, int bufferSize_)
    : defaultTimeout(defaultTimeout_), bufferSize(bufferSize_) {
  if (bufferSize_ <= 0) throw std::invalid_argument("bufferSize must be positive");
}

std::string ConnectionInterface::read_single(const std::string& command, bool /*add_to_Log*/, int timeout) {
  return in_transaction(*this, [&] {
    std::string reply;
    write(command, timeout, false);
    const auto unit = static_cast<std::size_t>(bufferSize);
    for (;;) {
      std::string chunk = read(timeout);
      reply += chunk;
      check_reply_length(command, reply);
      if (!chunk.empty()) {
        if (chunk.size() < unit) break;
        if (chunk.back() == ';') {
          // A full chunk ending in ';' may still be mid-reply (binary data):
          // a quick probe tells whether the instrument closes with an empty packet.
          std::string probe = read(1);
          if (probe.empty()) break;
          reply += probe;
          check_reply_length(command, reply);
        }
        continue;
      }
      if (reply.empty()) {
        std::string again = read(timeout);
        if (again.empty()) throw std::runtime_error("no readsingle data");
        reply += again;
        check_reply_length(command, reply);
        if (again.size() < unit) break;
        continue;
      }
      break;
    }
    return reply;
  });
}

bool ConnectionInterface::checkResponse(std::string_view command, std::string_view response) {
  try {
    return command.substr(0, 2) == response.substr(0, 2);
  } catch (const std::exception& e) {
    throw ChainedError("checking response", e);
  }
}

std::string ConnectionInterface::read_singleStr(const std::string& command, bool add_to_Log, int timeout) {
  std::string reply = read_single(command, add_to_Log, timeout);
  try {
    if (!is_valid_utf8(reply)) throw std::runtime_error("reply is not valid UTF-8");
    if (checkResponse(command, reply)) return reply;
    clear_queue();
    throw std::runtime_error("checkResponse failed");
  } catch (const std::exception& e) {
    // The refusal is what the caller needs to see, even when clearing fails too.
    try {
      clear_queue();
    } catch (const std::exception&) {
    }
    throw ChainedError("reading single", e);
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    unsigned int cp;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace quillon
