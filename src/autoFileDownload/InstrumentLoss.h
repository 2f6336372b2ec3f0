#pragma once
// Per instrument serial, the stop source of its current registration with
// the automatic downloader. It is requested when that instrument is lost, so
// every wait of its automatic work (the worker's wait for the settings, a
// LOW transfer's wait between parts) wakes and ends with it.
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "autoFileDownload/DavConfigController.h"
#include "files/DownloadGate.h"

namespace quillon {

class InstrumentLoss : public DownloadGate {
 public:
  explicit InstrumentLoss(DavConfigController& controller) : controller_(controller) {}

  // A fresh source for a new registration of `serial`; it replaces the older one.
  std::stop_source begin(const std::string& serial);
  // Forgets the source when it is still the serial's current one.
  void end(const std::string& serial, const std::stop_source& source);
  // The current registration's token; one that never stops when there is none.
  std::stop_token token(const std::string& serial) const;
  std::size_t registrations() const;

  // A LOW transfer's wait between parts: also ends when its instrument is lost.
  void wait_if_disabled(const std::string& serial) override { controller_.wait_if_disabled(serial, token(serial)); }

 private:
  DavConfigController& controller_;
  mutable std::mutex mutex_;  // guards sources_
  std::map<std::string, std::stop_source> sources_;
};

}  // namespace quillon
