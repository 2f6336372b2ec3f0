#pragma once
// What the file deletion needs of the disk view's folder tree (a higher
// layer implements it and the composition root wires it in).
#include <optional>
#include <string>

#include "Device/DeviceFileInterface.h"

namespace quillon {

class FolderTreeAccess {
 public:
  virtual ~FolderTreeAccess() = default;
  // True when the stored tree of `serial` holds the file at `path`
  // ("/DIR1/FILE1.RZL"); throws when no tree is stored for that serial.
  virtual bool isFileAvailable(const std::string& serial, const std::string& path) = 0;
  // Reads the tree anew from the folder at cluster `folderAddress`.
  virtual void refresh(int folderAddress, DeviceFileInterface& files) = 0;
  // First cluster of the sub-folder that directly holds the file; no value
  // when the file lies in the tree's root. Throws when a folder is missing.
  virtual std::optional<long long> fileFolderAddress(const std::string& serial, const std::string& path) = 0;
  // The link `owner` ends: the tree it stored for `serial` goes with it.
  virtual void forget(const std::string& serial, const DeviceFileInterface& owner) = 0;
};

}  // namespace quillon
