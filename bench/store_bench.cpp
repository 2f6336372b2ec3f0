// The local store: throughput of a transfer from the simulator over the
// gateway's TCP link into the store, as a ratio to the same transfer whose
// parts go nowhere (target >= 0.9), and the bookkeeping cost of one stored
// file while database.db holds 10,000 rows.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "Device/protocol/connectionHelper.h"
#include "autoFileDownload/FileStore.h"
#include "core/Logger.h"
#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"
#include "sim/GatewayTcpLink.h"

using namespace quillon;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

// Owns a temporary directory and deletes it with all its content on destruction. Declare it before
// the store that works inside it, so that the store is destroyed first.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "quillon-store-bench-XXXXXX").string();
    // mkdtemp fills in the six X of the string itself, so path is set only after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

// Places the files and the database inside the temporary folder and answers each setting with its
// fallback, so no configuration of the machine affects the result. The logger is passed as a
// pointer and has to outlive the store.
FileStoreSettings store_settings(const Folder& data, LoggerClass& quiet) {
  FileStoreSettings s;
  s.storeRoot = data.path / "dav";
  s.db_path = (data.path / "database.db").string();
  s.configGet = [](const std::string&, const Json& fallback) { return fallback; };
  s.log = &quiet;
  return s;
}

// Builds the record by which the store knows a file from the one the folder parser produced.
InstrumentFile key_of(const DeviceFile& f) {
  return InstrumentFile{f.onDevicePath(), f.name, f.creationDate.text(), f.size, f._address, f.text()};
}

void throughput() {
  sim::InstrumentConfig cfg;
  cfg.serial = "BENCH";
  sim::GatewayTcpLink gateway(std::make_shared<sim::Instrument>(cfg));
  auto helper = std::make_shared<connectionHelper>(gateway.link);
  // 8,388,608 bytes, 64 times the step size given to DownloadStep below.
  const long long size = 64LL * 131072;
  // Two files of equal size, so the second transfer does not repeat the first and their times can
  // be compared.
  gateway.instrument().add_generated_file(sim::Instrument::kWorkingFolder, "PLAIN.BIN", size);
  gateway.instrument().add_generated_file(sim::Instrument::kWorkingFolder, "STORE.BIN", size);
  // The parser is a temporary, but its result stays reachable by serial: the static findFile below
  // looks up STORE.BIN in it.
  FolderParser(sim::Instrument::kWorkingFolder, *helper).parseFolder();
  DownloaderSettings ds;
  ds.dsc = std::make_shared<DownloadStep>(131072);
  Downloader d(ds);

  TransferOptions plain;
  plain.collect = false;
  // Throws each part away, which leaves the cost of the link alone as the base of the ratio.
  plain.stepCallback = [](const std::string&) {};
  auto t = steady_clock::now();
  d.downloadByPath("/PLAIN.BIN", "BENCH", *helper, plain);
  const double bare = seconds_since(t);

  Folder data;
  LoggerClass quiet;
  FileStore store(store_settings(data, quiet));
  auto file = FolderParser::findFile("BENCH", "/STORE.BIN");
  InstrumentFile key = key_of(*file);
  key.onDevicePath = "/STORE.BIN";  // a cached tree's record has no folder set
  TransferOptions stored;
  stored.collect = false;
  // Both callbacks refer to store and key, so the two must live until the transfer is over.
  stored.stepCallback = [&](const std::string& part) { store.onPartialFileDownloaded(part, key, "BENCH"); };
  stored.finishedCallback = [&](const std::string&) { store.onFileDownloaded(key, "BENCH"); };
  // The clock starts before the guard, the size check and the row, so the store's own bookkeeping
  // counts against it.
  t = steady_clock::now();
  auto guard = store.beginTransfer("BENCH", key);
  store.checkSizeLimit(key, "BENCH", store.sizeLimitBytes());
  // The row has to exist before the first part arrives. The returned offset tells the download
  // where in the file to start.
  stored.offset = store.prepareRow("BENCH", "Sim", key, false);
  d.downloadByPath("/STORE.BIN", "BENCH", *helper, stored);
  const double withStore = seconds_since(t);
  // The ratio is bare time over store time: 2.00 s against 2.10 s gives 0.952 and meets the
  // target.
  std::printf("transfer of %lld bytes: bare %.2f s, into the store %.2f s, ratio %.3f (target >= 0.9)\n", size, bare,
              withStore, bare / withStore);
}

// Calls the store directly, without simulator or link, so the time per file is the store's alone.
void bookkeeping() {
  Folder data;
  LoggerClass quiet;
  FileStore store(store_settings(data, quiet));
  // As long as the size in each file's record, so a single part completes a file.
  const std::string part(4096, 'x');
  // Number 42 gives "/F000042.RZL" with address 42, so no two numbers share a path or an address.
  auto file_n = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%06d.RZL", i);
    return InstrumentFile{std::string("/") + name, name, "2024-03-05 14:07:08", 4096, i, name};
  };
  {
    // The 10,000 rows at once, as earlier completions would have left them.
    StoreConnection c(store.db_path());
    // One transaction for all the rows. Otherwise every insert would be committed by itself, and
    // filling the table would take far longer.
    c.begin_immediate();
    for (int i = 0; i < 10000; ++i) {
      const auto f = file_n(i);
      Statement(c,
                "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, davPath, onDeviceSize, status, "
                "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, 'BENCH', 'Sim', ?, ?, 'downloaded', "
                "'2024-03-05 14:07:09.000000', ?, 0)")
          .bind(1, f.onDevicePath)
          .bind(2, f.dateCreated)
          .bind(3, (store.dwnlPath() / "BENCH" / f.name).string())
          .bind(4, f.size)
          .bind(5, f.address)
          .run();
    }
    c.commit();
  }
  const int n = 200;
  auto t = steady_clock::now();
  // Numbering goes on after the prepared rows, so each file is new to the store.
  for (int i = 10000; i < 10000 + n; ++i) {
    const auto f = file_n(i);
    // Held for one turn of the loop and released before the next file. The calls follow the order
    // of a real transfer: size check, row, part, completion.
    auto guard = store.beginTransfer("BENCH", f);
    store.checkSizeLimit(f, "BENCH", store.sizeLimitBytes());
    // The offset is not needed here, since each file is new and its one part holds all of it.
    store.prepareRow("BENCH", "Sim", f, false);
    store.onPartialFileDownloaded(part, f, "BENCH");
    store.onFileDownloaded(f, "BENCH");
  }
  const double perFile = seconds_since(t) / n;
  t = steady_clock::now();
  // Read after the timed files, so their rows are in the table along with the 10,000.
  const auto rows = store.storedRows("BENCH");
  const double listing = seconds_since(t);
  std::printf("bookkeeping per stored file with 10,000 rows: %.2f ms; a worker's stored-row read (%zu rows): %.1f ms\n",
              perFile * 1000, rows.size(), listing * 1000);
}

}  // namespace

int main() {
  // An exception in the transfer also skips the bookkeeping part, and the exit code is 1.
  try {
    throughput();
    bookkeeping();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store benchmark failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
