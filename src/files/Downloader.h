#pragma once
// Reads instrument files in parts: by path in the cached folder tree (on the
// caller's thread or a thread of its own), taking turns with the other
// transfers of the same instrument at part edges, or the file the instrument
// is recording while it grows.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Device/protocol/PartSizeChooser.h"
#include "Device/protocol/connectionHelper.h"
#include "core/ForegroundThreads.h"
#include "core/Logger.h"
#include "files/DeviceFile.h"
#include "files/DownloadGate.h"
#include "files/PriorityController.h"

namespace quillon {

using StepCallback = std::function<void(const std::string& part)>;
using FinishedCallback = std::function<void(const std::string& whole)>;
using FailedCallback = std::function<void(const std::string& error)>;
using PartList = std::vector<std::string>;

struct TransferOptions {
  long long offset = 0;                  // bytes the caller holds already
  FinishedCallback finishedCallback;     // the collector joined, after the last part
  std::shared_ptr<PartList> container;   // null: a list of the transfer's own
  StepCallback stepCallback;             // every part, in file order
  Priority prio = Priority::HIGH;
  // False: parts go only to the step callback (a stream to a client), so the
  // file is never held whole; the completion callback then gets nothing.
  bool collect = true;
  // A transfer on a thread of its own that fails: called with the error on
  // that thread, so the client's stream always ends.
  FailedCallback failedCallback;
};

struct DownloaderSettings {
  std::shared_ptr<PartSizeChooser> dsc;  // null: one shared fixed-size chooser
  std::shared_ptr<DownloadGate> gate;    // null: LOW transfers pass at once
  std::chrono::milliseconds partPause{100};
  std::chrono::milliseconds recordingPause{1000};  // between cycles of the recorded file
  // Parts in a row that bring no byte before the transfer fails.
  int maxEmptyParts = 3;
  // Cycles in a row in which a stopped recording neither grows nor settles.
  int maxStalledCycles = 30;
  std::function<void(std::chrono::milliseconds)> sleeper;  // null: sleeps
  ForegroundThreads* threads = nullptr;                   // null: the process's
  LoggerClass* log = nullptr;                             // null: the process logger
};

class Downloader {
 public:
  explicit Downloader(DownloaderSettings settings = {});
  virtual ~Downloader() = default;

  // Looks `path` up on the caller's thread: false (nothing started, no
  // callback) when its folder holds no such file; NoFolderTree or
  // FileNotFound when the tree or a folder is missing. Otherwise runs the
  // transfer on a thread of its own and returns true.
  bool startDownloadByPath(const std::string& path, const std::string& deviceSerial,
                           std::shared_ptr<connectionHelper> deviceConnection, TransferOptions options = {});
  // The same on the caller's thread; FileNotFound ("File <path> not found on
  // device <serial>") when the file is missing. Failures pass on after the
  // turn is given back.
  void downloadByPath(const std::string& path, const std::string& deviceSerial, connectionHelper& deviceConnection,
                      TransferOptions options = {});
  // (found, record) for `path` in the cached tree of `deviceSerial`.
  std::pair<bool, DeviceFilePtr> _downloadPrepare(const std::string& path, const std::string& deviceSerial);
  // The part loop.
  void _download(const DeviceFile& file, connectionHelper& deviceConnection, const TransferOptions& options);

  // Reads the file being recorded (the wave file when `wav`) from its start
  // while it grows, until the instrument has stopped and the directory entry
  // shows every byte read; returns the whole file. With only a step
  // callback (a stream to a client) nothing is collected and the result is
  // empty. `abandoned`, asked every cycle, ends the reading (runtime_error)
  // once the receiver is gone, even while the file does not grow.
  std::string downloadCurrent(connectionHelper& deviceConnection, std::shared_ptr<PartList> container = nullptr,
                              FinishedCallback finishedCallback = nullptr, bool wav = false,
                              StepCallback stepCallback = nullptr, std::function<bool()> abandoned = nullptr);

  PriorityController& prioController(const std::string& serial);
  PartSizeChooser& dsc() { return *settings_.dsc; }

 private:
  void pause(std::chrono::milliseconds d) { settings_.sleeper(d); }
  LoggerClass& log() { return *settings_.log; }

  DownloaderSettings settings_;
  std::mutex controllersMutex_;  // guards prioControllers: one controller per serial
  std::map<std::string, std::unique_ptr<PriorityController>> prioControllers_;
};

}  // namespace quillon
