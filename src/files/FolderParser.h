#pragma once
// Reads an instrument's folder tree through its file access, block by block,
// and keeps the last complete tree of every instrument serial. Listings walk
// the disk afresh; lookups search only the cached tree.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Device/DeviceFileInterface.h"
#include "core/Logger.h"
#include "files/DeviceFile.h"
#include "files/FileFilter.h"

namespace quillon {

// One folder of a tree: its sub-folders in directory order, then its files.
// A tree is never changed once stored (only its records' folder paths).
struct FolderNode {
  long long address = -1;  // first cluster
  std::vector<std::pair<std::string, std::shared_ptr<const FolderNode>>> folders;
  std::vector<DeviceFilePtr> files;

  const FolderNode* folder(const std::string& name) const;
};
using FolderTree = std::shared_ptr<const FolderNode>;

// A path lookup whose file or folder is not in the cached tree.
class FileNotFound : public std::runtime_error {
 public:
  explicit FileNotFound(const std::string& what) : std::runtime_error(what) {}
};

// No walk of that instrument has completed yet.
class NoFolderTree : public std::out_of_range {
 public:
  explicit NoFolderTree(const std::string& serial) : std::out_of_range("No folder tree for device " + serial) {}
};

// Bounds of one walk, so a damaged or hostile disk can never spin or grow
// without limit.
struct FolderWalkLimits {
  int maxEmptyReads = 5;  // consecutive reads at one offset that bring nothing
  std::chrono::milliseconds emptyReadPause{100};
  int maxDepth = 32;             // folders below the walked one
  long long maxEntries = 65536;  // per folder, as FAT allows
  long long maxRecords = 200000;
  long long maxFolders = 20000;
  std::function<void(std::chrono::milliseconds)> sleeper;  // null: sleeps
};

class FolderParser {
 public:
  static constexpr int singleSize = 32;
  static constexpr int stepSize = 256;

  FolderParser(long long folderAddress, DeviceFileInterface& deviceFileInterface, std::string folderName = "",
               FolderWalkLimits limits = {}, LoggerClass* log = nullptr);

  // Walks the tree, stores it under the instrument's serial and returns the
  // stored tree. Disconnected and walk failures pass on; the cache then
  // keeps the instrument's previous tree.
  FolderTree parseFolder();
  // The walk alone; the cache is not touched.
  FolderTree _parseFolder();

  // Every file record that passes `filter`, depth first (sub-folders, then
  // the folder's own files), each with its folder set from "/" down.
  std::vector<DeviceFilePtr> FolderFlat(const FileFilter& filter = defaultFilter());
  // The same as maps whose "name" is the full path.
  Json FolderFlatAsJson(const FileFilter& filter = defaultFilter());
  // One map per folder: sub-folders by name, then "." with the file maps.
  Json FolderTreeAsJson(const FileFilter& filter = defaultFilter());

  // Lookups in the cached tree of `deviceSerial` ("/DIR/SUB/NAME.EXT");
  // NoFolderTree when none is cached.
  static bool isFileAvailable(const std::string& deviceSerial, const std::string& path);
  // Name of the innermost folder of the path, none for the working folder;
  // FileNotFound when a folder on the way is missing.
  static std::optional<std::string> getFileFolder(const std::string& deviceSerial, const std::string& path);
  // First cluster of that folder, none for the working folder.
  static std::optional<long long> fileFolderAddress(const std::string& deviceSerial, const std::string& path);
  // The first record of that name in its folder, or null; FileNotFound
  // when a folder on the way is missing.
  static DeviceFilePtr findFile(const std::string& deviceSerial, const std::string& path);

  static FolderTree lastParseResult(const std::string& deviceSerial);
  static void storeParseResult(const std::string& deviceSerial, FolderTree tree, const DeviceFileInterface& owner);
  // Lets go of the tree `owner` stored for `deviceSerial`, as its link ends;
  // a tree stored since by another link of that serial stays.
  static void forgetParseResult(const std::string& deviceSerial, const DeviceFileInterface& owner);

  static const FileFilter& defaultFilter();

  const long long folderAddress;
  DeviceFileInterface& deviceFileInterface;
  const std::string folderPath;

 private:
  struct Walk;
  std::shared_ptr<FolderNode> walk_folder(Walk& walk, long long address, const std::string& folder, int depth);

  FolderWalkLimits limits_;
  LoggerClass* log_;
};

}  // namespace quillon
