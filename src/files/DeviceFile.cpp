#include "files/DeviceFile.h"

#include <algorithm>

namespace quillon {

std::string extension_of(const std::string& name) {
  const auto dots = std::count(name.begin(), name.end(), '.');
  if (dots != 1) return "";
  return name.substr(name.find('.') + 1);
}

DeviceFile::DeviceFile(std::string name_, long long size_, FileTime creationDate_, long long address, bool isFolder)
    : name(std::move(name_)),
      extension(extension_of(name)),
      size(size_),
      _isFolder(isFolder),
      creationDate(creationDate_),
      _address(address) {}

DeviceFile::DeviceFile(Placeholder) {}

DeviceFile::DeviceFile(const DeviceFile& other)
    : name(other.name),
      extension(other.extension),
      size(other.size),
      _isFolder(other._isFolder),
      creationDate(other.creationDate),
      _address(other._address),
      path_(other.path()) {}

std::string DeviceFile::text() const {
  return "File: " + name + " size: " + std::to_string(size) + ", created at: " + creationDate.text();
}

std::string DeviceFile::path() const {
  std::lock_guard lock(pathMutex_);
  return path_;
}

void DeviceFile::setPath(std::string folder) {
  std::lock_guard lock(pathMutex_);
  path_ = std::move(folder);
}

void DeviceFile::addParentFolder(const std::string& folder) {
  std::lock_guard lock(pathMutex_);
  if (path_.empty()) path_ = folder;
  else if (path_.back() == '/') path_ += folder;
  else path_ += "/" + folder;
}

std::string DeviceFile::onDevicePath() const {
  const std::string folder = path();
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool DeviceFile::matches(const std::string& text) const { return onDevicePath() == text || name == text; }

bool DeviceFile::matchesStoreRow(const std::string& onDevicePathText, long long onDeviceSize,
                                 const std::string& dateCreated) const {
  if (onDevicePath() != onDevicePathText) return false;
  if (size != onDeviceSize) return false;
  return creationDate == FileTime::parse(dateCreated);
}

Json DeviceFile::asDict(const std::string& prefix) const {
  Json out = Json::object();
  out["name"] = prefix + name;
  out["size"] = size;
  out["dateCreated"] = creationDate.text();
  out["type"] = extension;
  return out;
}

NoneFile::NoneFile() : DeviceFile(Placeholder{}) {
  name = "None";
  size = -1;
  creationDate = FileTime{1, 1, 1, 0, 0, 0};
  _address = -1;
}

}  // namespace quillon
