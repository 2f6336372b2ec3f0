#include "requestActions/downloadCurrentFile.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "files/DiskFileParts.h"
#include "requestActions/BadParameter.h"

namespace quillon {

downloadFileAction::downloadFileAction(std::shared_ptr<autoDownloader> davIn, DeviceActionServices services)
    : FileAction("requestActions.downloadFile.downloadFileAction", nullptr, std::move(davIn), std::move(services)) {
  name = "downloadCurrentFile";
  deprecatedNames = {"downloadFile"};
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadFileAction::execute(Request& request, const ActionArgs&) {
  guarded("download file error", [&] {
    log().warning("handling download file");
    const Json params = request_params(request);
    const Json device = param(params, "device");
    const Json mode = param(params, "mode");
    const Json value = param(params, "value");
    const Json offsetValue = param(params, "offset");
    const bool force = given(param(params, "force"));
    const bool byPathMode = mode.is_string() && mode == "byPath";
    if (byPathMode) request.warnings.push_back("Downloading files byPath will be removed use downloadFiles instead");
    if (!given(device)) {
      request.errors.push_back("The \"device\" parameter is missing");
      return;
    }
    const std::string serial = serial_text(device);
    if (!force && byPathMode && value.is_string() && path_acceptable(value.get_ref<const std::string&>()) &&
        dav->isFileDownloaded(serial, value.get<std::string>())) {
      storedCopy(request, serial, value.get<std::string>());
      return;
    }
    auto instrument = find_instrument(device);
    if (instrument && byPathMode) {
      long long offset = 0;
      if (offsetValue.is_number_integer() && offsetValue.get<long long>() > 0) offset = offsetValue.get<long long>();
      try {
        byPath(request, instrument, value, offset);
      } catch (const std::exception& e) {
        log().error("Error download by path", e.what());
        throw;
      }
      return;
    }
    if (instrument && mode.is_string() && mode == "current") {
      current(request, instrument, value);
      return;
    }
    request.errors.push_back("Device not found");
  });
}

void downloadFileAction::byPath(Request& request, const std::shared_ptr<Device>& instrument, const Json& value,
                                long long offset) {
  if (!value.is_string() || !path_acceptable(value.get_ref<const std::string&>())) {
    throw BadParameter("value", "a file path on the device such as \"/FOLDER/FILE.RZL\"");
  }
  const std::string path = value.get<std::string>();
  auto connection = instrument->connection();
  try {
    read_tree(*connection);
  } catch (const std::exception& e) {
    throw requestException(std::string("the instrument's folder could not be read: ") + e.what());
  }
  // Known before the switch, so a missing file still gets a JSON reply
  // that names it.
  const std::string notFound = "File " + path + " not found on device " + instrument->serial();
  if (!on_instrument(instrument->serial(), path)) throw requestException(notFound);
  const DeviceFilePtr file = FolderParser::findFile(instrument->serial(), path);
  if (!file) throw requestException(notFound);
  request.setResponseFile(file_name_of(path));
  // The directory entry gives the length before the first byte.
  request.setResponseLength(static_cast<std::uint64_t>(std::max<long long>(0, file->size - offset)));
  FileWriter writer = request.fileWriter();
  TransferOptions options;
  options.offset = offset;
  options.prio = Priority::HIGH;
  options.collect = false;
  options.stepCallback = [writer](const std::string& part) mutable {
    if (writer.cancelled()) throw std::runtime_error("the client is gone");
    writer.write(part);
  };
  options.finishedCallback = [writer](const std::string&) mutable { writer.finish(); };
  options.failedCallback = [writer](const std::string& error) mutable { writer.fail(error); };
  if (!dav->startDownloadByPath(path, instrument->serial(), connection, std::move(options)))
    throw requestException(notFound);
}

void downloadFileAction::storedCopy(Request& request, const std::string& serial, const std::string& path) {
  const auto copy = dav->downloadedCopy(serial, path);
  if (!copy) throw std::runtime_error("gettingNonExistingFile");
  std::error_code ec;
  if (!std::filesystem::exists(copy->file, ec))
    throw std::runtime_error("No such file or directory: '" + copy->file.string() + "'");
  if (copies_.full()) throw requestException("Too many downloads at once");
  request.setResponseFile(file_name_of(path));
  request.setResponseLength(static_cast<std::uint64_t>(copy->size));
  FileWriter writer = request.fileWriter();
  LoggerClass* logger = &log();
  // Read part by part on a thread of its own: the copy is never held whole.
  const bool started = copies_.start([copy = *copy, writer, logger]() mutable {
    try {
      read_disk_file_parts(copy.file, static_cast<std::uint64_t>(copy.size), [&writer](std::string part) {
        if (writer.cancelled()) throw std::runtime_error("the client is gone");
        writer.write(std::move(part));
      });
      writer.finish();
    } catch (const std::exception& e) {
      logger->error("Error sending the stored copy", copy.file.string(), e.what());
      writer.fail(e.what());
    }
  });
  if (!started) throw requestException("Too many downloads at once");
}

void downloadFileAction::current(Request& request, const std::shared_ptr<Device>& instrument, const Json& value) {
  if (!value.is_string() || (value != "RZL" && value != "WAV")) {
    request.errors.push_back("in mode current value must be \"RZL\" or \"WAV\"");
    return;
  }
  if (recordings_.full()) throw requestException("Too many recorded-file downloads at once");
  const bool wav = value == "WAV";
  auto connection = instrument->connection();
  auto recorded = connection->read_current_file_data(wav);
  if (!recorded) throw std::runtime_error("No reply about the file being recorded: " + connectionHelper::last_failure());
  request.setResponseFile(recorded->name);
  FileWriter writer = request.fileWriter();
  auto transfer = dav;
  LoggerClass* logger = &log();
  const bool started = recordings_.start([transfer, connection, writer, wav, logger]() mutable {
    try {
      transfer->downloadCurrent(
          *connection, nullptr, nullptr, wav,
          [&writer](const std::string& part) {
            if (writer.cancelled()) throw std::runtime_error("the client is gone");
            writer.write(part);
          },
          [&writer] { return writer.cancelled(); });
      writer.finish();
    } catch (const std::exception& e) {
      // The length was not known: the reply ends by closing, at once.
      logger->error("Error downloading the recorded file", e.what());
      writer.fail(e.what());
    }
  });
  if (!started) throw requestException("Too many recorded-file downloads at once");
}

}  // namespace quillon
