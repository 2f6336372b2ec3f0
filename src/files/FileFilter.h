#pragma once
// Selects instrument files by type and by a window of creation times (both
// ends included). Built from client or settings texts; never changed after.
#include <string>
#include <vector>

#include "files/DeviceFile.h"

namespace quillon {

class FileFilter {
 public:
  // A date text of exactly 10 characters (blanks at either end ignored) is
  // completed with " 00:00:00"; both are read as "%Y-%m-%d %H:%M:%S".
  // Throws std::invalid_argument for a text that does not read.
  explicit FileFilter(const std::vector<std::string>& types = {}, const std::string& startDate = "1000-1-1 0:0:0",
                      const std::string& endDate = "3000-1-1 0:0:0");
  bool operator()(const DeviceFile& file) const;

  std::vector<std::string> types;  // lower-cased
  FileTime startDate;
  FileTime endDate;
};

}  // namespace quillon
