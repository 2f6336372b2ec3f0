#pragma once
// One part of an instrument file, read so that the instrument is never asked
// at an odd offset: a part that starts at an odd position is asked from the
// byte before it, and that byte is dropped. Both the transfer by path and the
// download of the recorded file read through here.
#include <optional>
#include <string>

#include "Device/protocol/PartSizeChooser.h"
#include "Device/protocol/connectionHelper.h"

namespace quillon {

// Up to min(`remaining`, `maxBytes`) file bytes from `position` of the file
// at cluster `address` (fewer when the reply is short: cut by the link's
// time-out, connectionHelper::last_part_timeout() says so); no value when
// the part read failed, a stalled link among the reasons.
std::optional<std::string> read_file_part(connectionHelper& connection, long long address, long long position,
                                          long long remaining, long long maxBytes);
// The same with the part size of `sizes` for `serial`, which is told how
// long the part held the link.
std::optional<std::string> read_file_part(connectionHelper& connection, long long address, long long position,
                                          long long remaining, PartSizeChooser& sizes, const std::string& serial);

}  // namespace quillon
