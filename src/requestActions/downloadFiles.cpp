#include "requestActions/downloadFiles.h"

#include "files/StreamingZipWriter.h"

namespace quillon {
namespace {

const char* const kFilesMessage = "Missing files to download param";

// Writes the archive of `files` into `writer`, on the preparation thread.
void prepareZip(autoDownloader& dav, std::shared_ptr<Device> instrument, const std::string& serial,
                const std::vector<std::string>& files, bool force, FileWriter writer, LoggerClass& log) {
  StreamingZipWriter zip([&writer](std::string chunk) {
    if (writer.cancelled()) throw std::runtime_error("the client is gone");
    writer.write(std::move(chunk));
  });
  if (instrument) read_tree(*instrument->connection());
  for (const auto& path : files) {
    log.info("general", "trying download " + path);
    zip.start_file(path.substr(1));
    auto sink = [&zip](const std::string& bytes) {
      if (!bytes.empty()) zip.write_chunk(bytes);
    };
    if (!force && dav.isFileDownloaded(serial, path)) {
      sink(dav.getDownloadedFile(serial, path));
    } else if (instrument) {
      TransferOptions options;
      options.stepCallback = sink;
      options.prio = Priority::HIGH;
      options.collect = false;
      try {
        dav.downloadByPath(path, instrument->serial(), *instrument->connection(), std::move(options));
      } catch (const std::exception& e) {
        if (writer.cancelled()) throw;
        log.error("Error occurred while downloading " + path + ": " + e.what());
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
    request.setResponseFile(serial + ".zip");
    FileWriter writer = request.fileWriter();
    auto transfer = dav;
    auto instrument = find_instrument(device);
    LoggerClass* logger = &log();
    const bool started =
        preparations_.start([transfer, instrument, serial, available = std::move(available), force, writer, logger] {
          try {
            prepareZip(*transfer, instrument, serial, available, force, writer, *logger);
          } catch (const std::exception& e) {
            logger->error("download multiple error", e.what());
          }
        });
    if (!started) throw requestException("Too many downloads at once");
  });
}

}  // namespace quillon
