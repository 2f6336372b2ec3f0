/*
 * Supplies do-nothing defaults: send finishes at once without delivering, and every channel counts
 * as listened to.
 */
#include "UserInterface/sendToChannelInterface.h"

namespace quillon {

boost::asio::awaitable<void> sendToChannelInterface::send(std::string, std::string) { co_return; }

bool sendToChannelInterface::isEmpty(const std::string&) { return false; }

}  // namespace quillon
