#include "Device/links/ConnectionInterface.h"

#include <stdexcept>

#include "Device/exceptions.h"
#include "Device/links/ReplyLimits.h"
#include "core/Utf8.h"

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

}  // namespace quillon
