#include "files/FileFilter.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillon {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

FileTime read_bound(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  return FileTime::parse(last - first == 10 ? text + " 00:00:00" : text);
}

}  // namespace

FileFilter::FileFilter(const std::vector<std::string>& givenTypes, const std::string& start, const std::string& end)
    : startDate(read_bound(start)), endDate(read_bound(end)) {
  for (const auto& t : givenTypes) types.push_back(lower(t));
}

bool FileFilter::operator()(const DeviceFile& file) const {
  if (!types.empty() && std::find(types.begin(), types.end(), lower(file.extension)) == types.end()) return false;
  if (file.creationDate < startDate) return false;
  if (file.creationDate > endDate) return false;
  return true;
}

}  // namespace quillon
