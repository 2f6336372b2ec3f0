#include "requestActions/downloadFiles.h"

#include <algorithm>
#include <optional>

#include "files/StreamingZipWriter.h"

namespace quillon {
namespace {

const char* const kFilesMessage = "Missing files to download param";

// Where one entry's bytes come from, decided before the first byte.
struct PlannedFile {
  std::string path;
  std::optional<StoredCopy> copy;  // the stored copy, sent from disk
  bool fromInstrument = false;     // else: an empty entry
  std::uint64_t size = 0;          // the copy's or the directory entry's
};

// Writes the archive of `files` into `writer`, on the preparation thread.
void prepareZip(autoDownloader& dav, std::shared_ptr<Device> instrument, const std::vector<PlannedFile>& files,
                FileWriter writer, LoggerClass& log) {
  StreamingZipWriter zip([&writer](std::string chunk) {
    if (writer.cancelled()) throw std::runtime_error("the client is gone");
    writer.write(std::move(chunk));
  });
  if (instrument) read_tree(*instrument->connection());
  for (const auto& file : files) {
    log.info("general", "trying download " + file.path);
    const std::string name = file.path.substr(1);
    if (file.copy) {
      // Part by part from disk; a copy cut short fails the whole reply.
      zip.add_file(file.copy->file, name, file.size);
      continue;
    }
    zip.start_file(name, file.size);
    if (file.fromInstrument && instrument) {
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
        // The archive is never finished after a failed member: the reply
        // breaks off, and its failure names the file and the reason.
        throw std::runtime_error("Download of " + file.path + " failed: " + e.what());
      }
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

std::vector<std::string> downloadMultiple::checkOmit(const Json& device, const std::vector<std::string>& files,
                                                     bool omit, bool force) {
  auto instrument = find_instrument(device);
  if (instrument) read_tree(*instrument->connection());
  const std::string serial = serial_text(device);
  std::vector<std::string> available;
  for (const auto& path : files) {
    const bool found = path_acceptable(path) && ((instrument && on_instrument(instrument->serial(), path)) ||
                                                 (!force && dav->isFileDownloaded(serial, path)));
    if (found) {
      available.push_back(path);
    } else if (!omit) {
      return {};
    }
  }
  return available;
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
    std::vector<std::string> available = checkOmit(device, files, omit, force);
    if (available.empty()) {
      request.errors.push_back(
          "Error preparing download, some files are not available set omit to download available files");
      return;
    }
    if (preparations_.full()) throw requestException("Too many downloads at once");
    const std::string serial = serial_text(device);
    auto instrument = find_instrument(device);
    std::vector<PlannedFile> plan;
    std::vector<StreamingZipWriter::PlannedEntry> entries;
    bool lengthKnown = true;
    for (const auto& path : available) {
      PlannedFile file{path, std::nullopt, false, 0};
      if (!force) file.copy = dav->downloadedCopy(serial, path);
      if (file.copy) {
        file.size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, file.copy->size));
      } else if (instrument) {
        const DeviceFilePtr found = on_instrument(instrument->serial(), path)
                                        ? FolderParser::findFile(instrument->serial(), path)
                                        : nullptr;
        file.fromInstrument = found != nullptr;
        file.size = found ? static_cast<std::uint64_t>(std::max<long long>(0, found->size)) : 0;
        // Read from the instrument as the reply goes: sent without a
        // length (chunked), and a failed transfer breaks the reply off.
        lengthKnown = lengthKnown && !file.fromInstrument;
      }
      entries.push_back({path.substr(1), file.size});
      plan.push_back(std::move(file));
    }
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
