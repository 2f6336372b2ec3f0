#pragma once
// File access of one instrument, through which the disk view reads folders.
#include <optional>
#include <string>

namespace quillon {

class DeviceFileInterface {
 public:
  virtual ~DeviceFileInterface() = default;
  // Directory bytes of the folder starting at cluster `folderAddress`,
  // `offset` bytes in, up to `length` bytes; empty when the instrument sends
  // none, no value when the read failed.
  virtual std::optional<std::string> readFolderData(int folderAddress, int offset, int length) = 0;
  virtual std::optional<std::string> get_serial() = 0;
};

}  // namespace quillon
