#pragma once
// One file or folder entry of an instrument's disk. Records are shared by
// the folder tree, listings, transfers and the store's lists; after
// construction only the folder (`path`) changes, under its own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/JsonText.h"
#include "core/KeyedHash.h"
#include "files/FileTime.h"

namespace quillon {

class DeviceFile {
 public:
  explicit DeviceFile(std::string name = "", long long size = 0, FileTime creationDate = {}, long long address = -1,
                      bool isFolder = false);
  virtual ~DeviceFile() = default;
  DeviceFile(const DeviceFile& other);
  DeviceFile& operator=(const DeviceFile&) = delete;

  // "File: A.TXT size: 1024, created at: 2021-03-04 05:06:08".
  virtual std::string text() const;
  std::string shortText() const { return name; }
  bool isFolder() const { return isFolder_; }
  virtual bool exists() const { return true; }

  // The folder that holds the entry, "/" separators: empty (relative, no
  // components), "DIR/SUB" as the folder walk leaves it, "/" or "/DIR" once
  // a flat listing has placed it.
  std::string path() const;
  void setPath(std::string folder);
  // Joins `folder` on as one more component of `path`.
  void addParentFolder(const std::string& folder);

  // `path` with `name` joined on: "/DIR/A.TXT", "DIR/A.TXT" or "A.TXT".
  std::string onDevicePath() const;

  // Same name and first cluster; nothing else is compared.
  bool operator==(const DeviceFile& other) const { return name == other.name && address_ == other.address_; }
  // The on-device path text equals `text`, or else the name does.
  bool matches(const std::string& text) const;
  // A store row: same on-device path, then size, then creation time read
  // from `dateCreated` ("%Y-%m-%d %H:%M:%S"; another form throws
  // std::invalid_argument). The serial is not compared.
  bool matchesStoreRow(const std::string& onDevicePathText, long long onDeviceSize,
                       const std::string& dateCreated) const;

  std::size_t hash() const { return KeyedStringHash{}(name); }

  // {"name": prefix + name, "size", "dateCreated", "type": extension}.
  Json asDict(const std::string& prefix = "") const;

  std::string name;
  std::string extension;
  long long size = 0;
  bool isFolder_ = false;
  FileTime creationDate;
  long long address_ = -1;

 protected:
  struct Placeholder {};
  explicit DeviceFile(Placeholder);

 private:
  mutable std::mutex pathMutex_;  // guards path_, re-set by concurrent listings
  std::string path_;
};

// The record of a deleted directory entry; the folder walk drops it.
class NoneFile : public DeviceFile {
 public:
  NoneFile();
  std::string text() const override { return "None file"; }
  bool exists() const override { return false; }
};

using DeviceFilePtr = std::shared_ptr<DeviceFile>;

// The type of `name`: the part after the dot when the name splits at "."
// into exactly two parts, else empty.
std::string extension_of(const std::string& name);

}  // namespace quillon
