#include "requestActions/downloadCurrentFile.h"

#include <stdexcept>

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
      const std::string& path = value.get_ref<const std::string&>();
      std::string bytes = dav->getDownloadedFile(serial, path);
      request.setResponseFile(file_name_of(path));
      request.appendFileBytes(std::move(bytes));
      request.setReady();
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
  read_tree(*connection);
  // Known before the switch, so a missing file still gets a JSON reply.
  if (!on_instrument(instrument->serial(), path)) throw std::runtime_error("dwonload not started");
  request.setResponseFile(file_name_of(path));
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
  if (!dav->startDownloadByPath(path, instrument->serial(), connection, std::move(options)))
    throw std::runtime_error("dwonload not started");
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
  if (!recorded) throw std::runtime_error("No reply about the file being recorded");
  request.setResponseFile(recorded->name);
  FileWriter writer = request.fileWriter();
  auto transfer = dav;
  LoggerClass* logger = &log();
  const bool started = recordings_.start([transfer, connection, writer, wav, logger]() mutable {
    try {
      transfer->downloadCurrent(*connection, nullptr, nullptr, wav, [&writer](const std::string& part) {
        if (writer.cancelled()) throw std::runtime_error("the client is gone");
        writer.write(part);
      });
      writer.finish();
    } catch (const std::exception& e) {
      // The writer goes with the thread: the reply ends with what was sent.
      logger->error("Error downloading the recorded file", e.what());
    }
  });
  if (!started) throw requestException("Too many recorded-file downloads at once");
}

}  // namespace quillon
