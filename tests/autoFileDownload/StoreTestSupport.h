/*
 * Gives store tests their settings, instrument file records and a ready fixture. The store reads
 * its settings through a getter bound to the holder, so an edit shows at the store's next read. A
 * test calls open_store before store_complete, which drives one transfer from start to finish.
 */
#pragma once
// A settings map the tests change while the store runs, a captured log, and
// a store in a temporary data folder.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Device/DeviceTestLog.h"
#include "autoFileDownload/FileStore.h"
#include "core/JsonText.h"
#include "support/TestSupport.h"

namespace quillon::test {

class SettingsHolder {
 public:
  SettingsHolder() { autoDownload_ = Json::parse(R"({"enabled": true, "filters": {"fileTypes": [], "devices": [], "startDate": ""}})"); }
  Json get(const std::string& key, const Json& fallback) const {
    std::lock_guard lock(mutex_);
    if (key == "autoDownload") return hasSection_ ? autoDownload_ : fallback;
    return fallback;
  }
  // Changes the section under the lock.
  template <class F>
  void edit(F change) {
    std::lock_guard lock(mutex_);
    // Runs with the mutex held, so the callback must not call get, set or edit on this holder: the
    // mutex is not recursive.
    change(autoDownload_);
  }
  void set(const Json& section) {
    std::lock_guard lock(mutex_);
    autoDownload_ = section;
  }
  auto getter() {
    // Captures this, so the holder must outlive whatever keeps the getter.
    return [this](const std::string& key, const Json& fallback) { return get(key, fallback); };
  }

 private:
  mutable std::mutex mutex_;  // guards autoDownload_
  Json autoDownload_;
  bool hasSection_ = true;
};

inline InstrumentFile instrument_file(const std::string& path, std::int64_t size, const std::string& created,
                                      std::int64_t address = 7) {
  InstrumentFile f;
  f.onDevicePath = path;
  // "/DIR1/C3.RZL" gives "C3.RZL"; without a slash, npos + 1 wraps to 0 and the whole path is the
  // name.
  f.name = path.substr(path.rfind('/') + 1);
  f.dateCreated = created;
  f.size = size;
  f.address = address;
  f.text = "File: " + f.name;
  return f;
}

struct StoreFixture : ::testing::Test {
  TempDir data;
  SettingsHolder settings;
  CaptureLog log;
  // Declared last, so it is destroyed first, while the log, settings and folder it uses still
  // exist.
  std::unique_ptr<FileStore> store;

  FileStoreSettings store_settings() {
    FileStoreSettings s;
    s.storeRoot = data / "dav";
    s.db_path = (data / "database.db").string();
    s.configGet = settings.getter();
    s.log = &log;
    return s;
  }
  void open_store() { store = std::make_unique<FileStore>(store_settings()); }
  // Stores one whole file as a finished transfer would.
  File store_complete(const std::string& serial, const InstrumentFile& f, const std::string& bytes) {
    auto guard = store->beginTransfer(serial, f);
    const auto offset = store->prepareRow(serial, "Sim", f, false);
    // Only bytes from the row's offset on are handed over: with 10 bytes and offset 4, the last 6.
    // An offset past the end makes substr throw.
    store->onPartialFileDownloaded(bytes.substr(static_cast<std::size_t>(offset)), f, serial);
    return store->onFileDownloaded(f, serial);
  }
};

}  // namespace quillon::test
