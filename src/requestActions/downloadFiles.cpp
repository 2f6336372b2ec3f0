#include "requestActions/downloadFiles.h"

#include <algorithm>
#include <optional>

#include "files/StreamingZipWriter.h"

namespace quillon {
namespace {

const char* const kFilesMessage = "Missing files to download param";
const char* const kNotAvailable =
    "Error preparing download, some files are not available set omit to download available files";

// Where one entry's bytes come from, decided before the first byte.
struct PlannedFile {
  std::string path;
  std::optional<StoredCopy> copy;  // the stored copy, sent from disk
  std::uint64_t size = 0;          // the copy's or the directory entry's
  // Set when the instrument's folder could not be read: the entry fails
  // with it once the stored copies are sent.
  std::string failure;
};

// Writes the archive of `files` into `writer`, on the preparation thread.
void prepareZip(autoDownloader& dav, std::shared_ptr<Device> instrument, const std::vector<PlannedFile>& files,
                FileWriter writer, LoggerClass& log) {
  StreamingZipWriter zip([&writer](std::string chunk) {
    if (writer.cancelled()) throw std::runtime_error("the client is gone");
    writer.write(std::move(chunk));
  });
  for (const auto& file : files) {
    log.info("general", "trying download " + file.path);
    const std::string name = file.path.substr(1);
    if (file.copy) {
      // Part by part from disk; a copy cut short fails the whole reply.
      zip.add_file(file.copy->file, name, file.size);
      continue;
    }
    // The archive is never finished after a failed member: the reply
    // breaks off, and its failure names the file and the reason.
    if (!file.failure.empty()) throw std::runtime_error("Download of " + file.path + " failed: " + file.failure);
    zip.start_file(name, file.size);
    TransferOptions options;
    options.stepCallback = [&zip](const std::string& bytes) {
      if (!bytes.empty()) zip.write_chunk(bytes);
    };
    options.prio = Priority::HIGH;
    options.collect = false;
    try {
      dav.downloadByPath(file.path, instrument->serial(), *instrument->connection(), std::move(options));
    } catch (const std::exception& e) {
      if (writer.cancelled()) throw;
      throw std::runtime_error("Download of " + file.path + " failed: " + e.what());
    }
    zip.end_file();
  }
  zip.close();
  writer.finish();
}

}  // namespace

downloadMultiple::downloadMultiple(std::shared_ptr<autoDownloader> davIn, DeviceActionServices services)
    : FileAction("requestActions.downloadMultiple.downloadMultiple", nullptr, std::move(davIn), std::move(services)) {
  name = "downloadFiles";
  deprecatedNames = {"downloadFileList"};
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadMultiple::execute(Request& request, const ActionArgs&) {
  guarded("download multiple error", [&] {
    log().warning("handling download file");
    const Json params = request_params(request);
    const Json device = param(params, "device");
    const Json filesValue = param(params, "files");
    const bool omit = given(param(params, "omit"));
    const bool force = given(param(params, "force"));
    if (filesValue.is_null() || (filesValue.is_array() && filesValue.empty())) {
      request.errors.push_back(kFilesMessage);
      return;
    }
    const std::vector<std::string> files = text_list(filesValue, kFilesMessage);
    if (preparations_.full()) throw requestException("Too many downloads at once");
    const std::string serial = serial_text(device);
    auto instrument = find_instrument(device);
    // Stored copies are sent first, from the store alone; the instrument is
    // asked only about the names it must send itself.
    std::vector<PlannedFile> stored;
    std::vector<PlannedFile> fromInstrument;
    std::vector<std::string> rest;
    for (const auto& path : files) {
      if (!path_acceptable(path)) {
        if (!omit) {
          request.errors.push_back(kNotAvailable);
          return;
        }
        continue;
      }
      std::optional<StoredCopy> copy = force ? std::nullopt : dav->downloadedCopy(serial, path);
      if (copy) {
        stored.push_back({path, copy, static_cast<std::uint64_t>(std::max<std::int64_t>(0, copy->size)), {}});
      } else {
        rest.push_back(path);
      }
    }
    std::string treeFailure;
    if (!rest.empty() && instrument) {
      try {
        read_tree(*instrument->connection());
      } catch (const std::exception& e) {
        treeFailure = std::string("the instrument's folder could not be read: ") + e.what();
        log().error("download multiple error:", treeFailure);
      }
    }
    for (const auto& path : rest) {
      if (instrument && !treeFailure.empty()) {
        fromInstrument.push_back({path, std::nullopt, 0, treeFailure});
        continue;
      }
      const DeviceFilePtr found =
          instrument && on_instrument(instrument->serial(), path) ? FolderParser::findFile(instrument->serial(), path)
                                                                  : nullptr;
      if (found) {
        fromInstrument.push_back({path, std::nullopt, static_cast<std::uint64_t>(std::max<long long>(0, found->size)), {}});
      } else if (!omit) {
        request.errors.push_back(kNotAvailable);
        return;
      }
    }
    if (stored.empty() && fromInstrument.empty()) {
      request.errors.push_back(kNotAvailable);
      return;
    }
    // Read from the instrument as the reply goes: sent without a length
    // (chunked), and a failed transfer breaks the reply off.
    const bool lengthKnown = fromInstrument.empty();
    std::vector<PlannedFile> plan = std::move(stored);
    plan.insert(plan.end(), std::make_move_iterator(fromInstrument.begin()),
                std::make_move_iterator(fromInstrument.end()));
    std::vector<StreamingZipWriter::PlannedEntry> entries;
    for (const auto& file : plan) entries.push_back({file.path.substr(1), file.size});
    std::uint64_t archiveSize = 0;
    try {
      archiveSize = StreamingZipWriter::stored_archive_size(entries);
    } catch (const ZipLimitError& e) {
      // Refused before any byte: a ZIP past 4 GiB would have no valid directory.
      request.errors.push_back(e.what());
      return;
    }
    request.setResponseFile(serial + ".zip");
    if (lengthKnown) request.setResponseLength(archiveSize);
    FileWriter writer = request.fileWriter();
    auto transfer = dav;
    LoggerClass* logger = &log();
    const bool started =
        preparations_.start([transfer, instrument, plan = std::move(plan), writer, logger]() mutable {
          try {
            prepareZip(*transfer, instrument, plan, writer, *logger);
          } catch (const std::exception& e) {
            logger->error("download multiple error:", e.what());
            writer.fail(e.what());
          }
        });
    if (!started) throw requestException("Too many downloads at once");
  });
}

}  // namespace quillon
