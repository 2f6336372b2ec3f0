#include "autoFileDownload/statusSender.h"

#include <filesystem>
#include <stdexcept>

#include "core/Clock.h"
#include "core/Constants.h"
#include "core/Logger.h"

namespace quillon {

Sender::Sender(ChannelSend ws, Clock clock, LoggerClass* log) : ws_(std::move(ws)), clock_(std::move(clock)), log_(log) {
  if (!clock_) {
    clock_ = [] { return host_clock()->wall(); };
  }
}

Json Sender::message(const File& file) {
  Json response = Json::object();
  response["serial"] = file.device_serial;
  response["path"] = file.onDevicePath;
  response["size"] = file.onDeviceSize;
  response["dateCreated"] = file.date_created;
  response["davPath"] = file.davPath;
  response["status"] = file.status;
  if (file.is(FileStatus::Downloading) || file.is(FileStatus::Current) || file.is(FileStatus::Disconnected)) {
    std::error_code ec;
    const bool present = std::filesystem::exists(file.davPath, ec);
    response["downloadedSize"] = present ? static_cast<std::int64_t>(std::filesystem::file_size(file.davPath)) : 0;
  } else if (file.is(FileStatus::Downloaded)) {
    response["dateDownloaded"] = file.dateDownloadedSeconds();
  }
  const bool stopped = file.is(FileStatus::Failed) || file.is(FileStatus::Skipped) || file.is(FileStatus::Disconnected);
  if (stopped && !file.reason.empty()) {
    // Why the transfer stopped, so the files page can show it.
    response["reason"] = file.reason;
  }
  Json msg = Json::object();
  msg["Request"] = "downloadFileStatus";
  msg["Response"] = std::move(response);
  return msg;
}

void Sender::send_status(const EventArgs& args) {
  const std::any* file = args.named("file");
  const File* record = file ? std::any_cast<File>(file) : nullptr;
  if (!record) throw std::invalid_argument("download progress without a file record");
  send_status(*record);
}

void Sender::send_status(const File& file) {
  if (file.is(FileStatus::Downloading)) {
    // Only progress is held back: a copy that turns "downloading" (a resume)
    // is told at once.
    std::lock_guard lock(mutex_);
    auto last = lastSent_.find(file.davPath);
    if (last != lastSent_.end() && last->second.status == file.status && clock_() - last->second.at < minDelay) return;
  }
  const Json msg = message(file);
  const std::string text = to_reply_text(msg);
  ws_(text, kStoreStatusChannel);
  (log_ ? *log_ : logger()).info("general", text);
  std::lock_guard lock(mutex_);
  lastSent_[file.davPath] = LastSent{clock_(), file.status};
}

}  // namespace quillon
