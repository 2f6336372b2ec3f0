#pragma once
// Decodes one 32-byte FAT short-name directory entry into a DeviceFile (a
// NoneFile for a deleted entry). Stateless.
#include <string>
#include <string_view>

#include "files/DeviceFile.h"

namespace quillon {

class FileFactory {
 public:
  static constexpr std::size_t kEntrySize = 32;

  // Throws std::invalid_argument for a time stamp that is no calendar
  // moment, std::out_of_range for an entry shorter than 32 bytes.
  DeviceFilePtr parseBytes(std::string_view fileBytes) const;

  // Base name and, when the size is not 0, "." and the type; bytes read as
  // ISO 8859-1 (kept as UTF-8), every whitespace character removed.
  std::string _getName(std::string_view fileBytes) const;
  long long _getFileSize(std::string_view fileBytes) const;
  long long _getFileAddress(std::string_view fileBytes) const;
  bool _isFolder(std::string_view fileBytes) const;
  FileTime _getCreationDay(std::string_view fileBytes) const;
};

// Why a decoded name cannot name a real file (empty when it can): a
// separator, NUL or control character, "." or "..", or nothing at all.
std::string entry_name_problem(const std::string& name);

}  // namespace quillon
