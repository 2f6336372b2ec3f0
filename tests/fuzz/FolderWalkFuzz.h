#pragma once
// One fuzz input played as a folder listing: every folder of a fake disk,
// whatever its first cluster, holds the input's directory entries, so any
// folder entry in the input leads to a folder that names the others again.
// The walk may fail (std::exception is accepted); it must stay bounded and
// read no folder twice in one walk.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files/FolderParser.h"
#include "fuzz/QuietLog.h"

namespace quillon::fuzz {

class SameListingDisk : public DeviceFileInterface {
 public:
  explicit SameListingDisk(std::string_view listing) : listing_(listing) {}
  std::optional<std::string> readFolderData(int folderAddress, int offset, int length) override {
    if (offset == 0) ++firstReads_[folderAddress];
    if (offset < 0 || static_cast<std::size_t>(offset) >= listing_.size()) return std::string(32, '\0');
    return listing_.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  std::optional<std::string> get_serial() override { return std::string("FUZZWALK"); }
  // Walks that started reading the folder at `address`, per address.
  const std::map<int, int>& firstReads() const { return firstReads_; }

 private:
  std::string listing_;
  std::map<int, int> firstReads_;
};

inline constexpr long long kWalkRoot = 2;

// Returns the folder reads of the one walk, keyed by cluster.
inline std::map<int, int> walk_listing(std::string_view listing) {
  static QuietLog quiet;
  SameListingDisk disk(listing);
  FolderWalkLimits limits;
  limits.sleeper = [](std::chrono::milliseconds) {};
  FolderParser parser(kWalkRoot, disk, "", limits, &quiet);
  try {
    (void)parser._parseFolder();
  } catch (const std::exception&) {
  }
  return disk.firstReads();
}

inline void fuzz_folder_walk(const std::uint8_t* data, std::size_t size) {
  const auto reads = walk_listing(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [cluster, count] : reads)
    if (count > 1) std::abort();  // a folder read twice in one walk
}

}  // namespace quillon::fuzz
