#include "files/Downloader.h"

#include <thread>

#include "files/DownloadStepCalculator.h"
#include "files/FilePartReader.h"
#include "files/FolderParser.h"

namespace quillon {

namespace {

std::string joined(const PartList& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::string out;
  out.reserve(total);
  for (const auto& p : parts) out += p;
  return out;
}

std::string serial_of(const connectionHelper& connection) {
  if (!connection.serial || connection.serial->empty()) throw std::runtime_error("instrument serial unknown");
  return *connection.serial;
}

}  // namespace

Downloader::Downloader(DownloaderSettings settings) : settings_(std::move(settings)) {
  static const auto shared_fixed = std::make_shared<DownloadStep>();
  if (!settings_.dsc) settings_.dsc = shared_fixed;
  if (!settings_.sleeper) settings_.sleeper = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!settings_.threads) settings_.threads = &foreground_threads();
  if (!settings_.log) settings_.log = &logger();
}

PriorityController& Downloader::prioController(const std::string& serial) {
  std::lock_guard lock(controllersMutex_);
  auto& slot = prioControllers_[serial];
  if (!slot) slot = std::make_unique<PriorityController>();
  return *slot;
}

std::pair<bool, DeviceFilePtr> Downloader::_downloadPrepare(const std::string& path, const std::string& serial) {
  auto file = FolderParser::findFile(serial, path);
  return {file != nullptr, file};
}

bool Downloader::startDownloadByPath(const std::string& path, const std::string& serial,
                                     std::shared_ptr<connectionHelper> connection, TransferOptions options) {
  auto [found, file] = _downloadPrepare(path, serial);
  if (!found) return false;
  settings_.threads->start([this, file = file, connection = std::move(connection), options = std::move(options)] {
    try {
      _download(*file, *connection, options);
    } catch (const std::exception& e) {
      log().error("Download of", file->name, "failed:", e.what());
      if (options.failedCallback) options.failedCallback(e.what());
    } catch (...) {
      log().error("Download of", file->name, "failed");
      if (options.failedCallback) options.failedCallback("unknown error");
    }
  });
  return true;
}

void Downloader::downloadByPath(const std::string& path, const std::string& serial, connectionHelper& connection,
                                TransferOptions options) {
  auto [found, file] = _downloadPrepare(path, serial);
  if (!found) throw FileNotFound("File " + path + " not found on device " + serial);
  _download(*file, connection, options);
}

void Downloader::_download(const DeviceFile& file, connectionHelper& connection, const TransferOptions& options) {
  const std::string serial = serial_of(connection);
  auto& controller = prioController(serial);
  const auto flag = controller.add_task(options.prio);
  auto container = options.container ? options.container : std::make_shared<PartList>();
  try {
    long long position = options.offset;
    int emptyParts = 0;
    while (file.size > position) {
      if (options.prio == Priority::LOW && settings_.gate) settings_.gate->wait_if_disabled(serial);
      if (flag) flag->wait();
      log().info("general", "Downloading file part: " + file.name + " " + std::to_string(position) + "/" +
                                std::to_string(file.size));
      auto part = read_file_part(connection, file.address_, position, file.size - position, *settings_.dsc, serial);
      if (!part)
        throw std::runtime_error("Reading a part of " + file.name + " failed at " + std::to_string(position) + ": " +
                                 connectionHelper::last_failure());
      // A part cut short by the link falling silent ends the transfer once
      // its bytes are handed on: asking the rest would only wait again.
      const std::string cut = connectionHelper::last_part_timeout();
      pause(settings_.partPause);
      if (part->empty()) {
        if (++emptyParts >= settings_.maxEmptyParts)
          throw std::runtime_error("No data from the instrument for " + file.name + " at " + std::to_string(position) +
                                   ": " + connectionHelper::last_failure());
        continue;
      }
      emptyParts = 0;
      position += static_cast<long long>(part->size());
      if (options.stepCallback) options.stepCallback(*part);
      if (options.collect) container->push_back(std::move(*part));
      if (!cut.empty())
        throw std::runtime_error("Reading a part of " + file.name + " stopped at " + std::to_string(position) + ": " +
                                 cut);
    }
    if (options.finishedCallback) options.finishedCallback(joined(*container));
  } catch (...) {
    controller.finish_task(options.prio, flag);
    throw;
  }
  controller.finish_task(options.prio, flag);
}

std::string Downloader::downloadCurrent(connectionHelper& connection, std::shared_ptr<PartList> container,
                                        FinishedCallback finishedCallback, bool wav, StepCallback stepCallback,
                                        std::function<bool()> abandoned) {
  const std::string serial = serial_of(connection);
  const bool collect = container || finishedCallback || !stepCallback;
  auto first = connection.read_current_file_data(wav);
  if (!first) throw std::runtime_error("No reply about the file being recorded: " + connectionHelper::last_failure());
  const long long address = parse_whole_number(first->cluster);
  const std::string entryOffset = first->entryOffset;
  long long reported = parse_whole_number(first->size);
  if (!container) container = std::make_shared<PartList>();
  long long position = 0;
  int stalled = 0;
  for (;;) {
    if (abandoned && abandoned()) throw std::runtime_error("the receiver of the recorded file is gone");
    const long long had = position;
    const long long missing = reported - position;
    // A cycle in which the file has not grown asks for nothing.
    if (missing > 0) {
      auto part = read_file_part(connection, address, position, missing, *settings_.dsc, serial);
      if (!part)
        throw std::runtime_error("Reading the recorded file failed at " + std::to_string(position) + ": " +
                                 connectionHelper::last_failure());
      const std::string cut = connectionHelper::last_part_timeout();
      position += static_cast<long long>(part->size());
      if (stepCallback) stepCallback(*part);
      if (collect) container->push_back(std::move(*part));
      if (!cut.empty())
        throw std::runtime_error("Reading the recorded file stopped at " + std::to_string(position) + ": " + cut);
    }
    auto again = connection.read_current_file_data(wav);
    if (!again) throw std::runtime_error("No reply about the file being recorded: " + connectionHelper::last_failure());
    reported = parse_whole_number(again->size);
    if (reported < position)
      throw std::runtime_error("The recorded file is shorter than what was read: a new recording began");
    auto entrySize = connection.read_fat_size(entryOffset);
    if (!entrySize)
      throw std::runtime_error("Reading the recorded file's directory entry failed: " + connectionHelper::last_failure());
    if (*entrySize == position) {
      auto status = connection.get_status();
      if (status && *status == "0") break;
    } else if (position == had && ++stalled >= settings_.maxStalledCycles) {
      // Nothing grows and the entry disagrees: give up once recording has stopped.
      auto status = connection.get_status();
      if (status && *status == "0")
        throw std::runtime_error("The recorded file's size does not settle at " + std::to_string(position));
      stalled = 0;
    }
    if (position != had) stalled = 0;
    pause(settings_.recordingPause);
  }
  if (!collect) return {};
  std::string whole = joined(*container);
  if (finishedCallback) finishedCallback(whole);
  return whole;
}

}  // namespace quillon
