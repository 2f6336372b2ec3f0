#pragma once
// The download status push: every DAV_DOWNLOAD_PROGRESS event becomes one
// "downloadFileStatus" message on the WebSocket channel "UI", at most one
// per 4 s per copy while its status stays "downloading". A failed, skipped or
// disconnected (cut by its instrument leaving) transfer carries its "reason".
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "autoFileDownload/StoreDatabase.h"
#include "core/EventManager.h"
#include "core/JsonText.h"

namespace quillon {

class LoggerClass;

class Sender {
 public:
  // Hands one text to a channel's subscribers without waiting (the
  // WebSocket loop sends it later).
  using ChannelSend = std::function<void(std::string text, std::string channel)>;
  // Wall-clock seconds with fraction.
  using Clock = std::function<double()>;

  explicit Sender(ChannelSend ws, Clock clock = {}, LoggerClass* log = nullptr);

  // The listener of DAV_DOWNLOAD_PROGRESS (named "downloadProcess", "file").
  void send_status(const EventArgs& args);
  void send_status(const File& file);
  // The message for one record.
  static Json message(const File& file);

  double minDelay = 4;

 private:
  ChannelSend ws_;
  Clock clock_;
  LoggerClass* log_;
  struct LastSent {
    double at = 0;
    std::string status;
  };
  std::mutex mutex_;  // guards lastSent_
  std::map<std::string, LastSent> lastSent_;  // by copy (davPath)
};

}  // namespace quillon
