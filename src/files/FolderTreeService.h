#pragma once
// The disk view's folder tree as the protocol object's file deletion sees
// it: lookups in the cached tree, and a fresh walk of the working folder.
#include "Device/FolderTreeAccess.h"
#include "files/FolderParser.h"

namespace quillon {

class FolderTreeService : public FolderTreeAccess {
 public:
  explicit FolderTreeService(FolderWalkLimits limits = {}, LoggerClass* log = nullptr)
      : limits_(std::move(limits)), log_(log) {}

  bool isFileAvailable(const std::string& serial, const std::string& path) override {
    return FolderParser::isFileAvailable(serial, path);
  }
  void refresh(int folderAddress, DeviceFileInterface& files) override {
    FolderParser(folderAddress, files, "", limits_, log_).parseFolder();
  }
  std::optional<long long> fileFolderAddress(const std::string& serial, const std::string& path) override {
    return FolderParser::fileFolderAddress(serial, path);
  }
  void forget(const std::string& serial, const DeviceFileInterface& owner) override {
    FolderParser::forgetParseResult(serial, owner);
  }

 private:
  FolderWalkLimits limits_;
  LoggerClass* log_;
};

}  // namespace quillon
