#include "Device/links/ReplyLimits.h"

#include "Device/links/LoggingConnection.h"

namespace quillon {

std::size_t text_reply_limit(std::string_view command) {
  if (command.starts_with("#2") || command.starts_with("#@")) return kResultReplyLimit;
  return kTextReplyLimit;
}

ReplyTooLong::ReplyTooLong(std::string_view command, std::size_t limit)
    : std::runtime_error("reply to " + escaped_text(std::string(command.substr(0, 64))) + " longer than " +
                         std::to_string(limit) + " bytes") {}

void check_reply_length(std::string_view command, const std::string& reply) {
  const std::size_t limit = text_reply_limit(command);
  if (reply.size() > limit) throw ReplyTooLong(command, limit);
}

}  // namespace quillon
