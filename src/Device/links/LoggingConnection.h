#pragma once
// A link that wraps another and writes the instrument traffic to the log
// under a prefix of link kind, serial and type code. It adds no protocol,
// buffering or lock: the wrapped link's transaction lock separates exchanges.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/LogEnabler.h"
#include "core/Logger.h"

namespace quillon {

class LoggingConnection : public ConnectionInterface {
 public:
  // Without a switch the wrapper shares default_switch() with every other
  // wrapper built without one.
  explicit LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                             std::string logSerial = "unknown", std::string logType = "unknown",
                             std::shared_ptr<LogEnabler> logCondition = nullptr, int maxLogLen = 500,
                             LoggerClass* log = nullptr);

  void update_logging_info(std::string logSerial, std::string logType);

  void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) override;
  std::string read(int timeout = 1000) override;
  std::string read_single(const std::string& command, bool add_to_Log = true, int timeout = 10000) override;
  void begin_transaction() override;
  void end_transaction() override;
  void clear_queue() override;
  double nominal_bytes_per_second() const override { return connectionInterface_->nominal_bytes_per_second(); }
  void throw_if_peer_closed() override { connectionInterface_->throw_if_peer_closed(); }

  // The wrapped link, for operations only some links have (a USB link's device).
  const std::shared_ptr<ConnectionInterface>& wrapped() const { return connectionInterface_; }
  std::string logPrefix() const;
  std::string logSerial() const;
  std::string logType() const;
  const std::shared_ptr<LogEnabler>& condition() const { return condition_; }
  int maxLogLen() const { return maxLogLen_; }

  static const std::shared_ptr<LogEnabler>& default_switch();

 private:
  void rebuild_prefix();
  LoggerClass& log() const { return *log_; }

  std::shared_ptr<ConnectionInterface> connectionInterface_;
  std::shared_ptr<LogEnabler> condition_;
  int maxLogLen_;
  LoggerClass* log_;
  // Guards logSerial_, logType_ and logPrefix_; held while a traffic line
  // copies the prefix into the logger's buffer (the logger takes only its own locks).
  mutable std::mutex labels_mutex_;
  std::string logSerial_;
  std::string logType_;
  // The logger's categories are fixed when it is made: read once, not per exchange.
  const bool traffic_logged_;
  std::string logPrefix_;
  std::atomic<int> read_error_count_{0};
  std::atomic<int> read_single_error_count_{0};
};

// Data as a log line shows it: 'text' or b'bytes', with \\, \', \t, \n, \r and
// \xNN escapes; a single quote without a double quote switches to "...".
std::string quoted_text(std::string_view data);
std::string quoted_bytes(std::string_view data);
// Command text shown unquoted: `escaped_text` of the logger.

}  // namespace quillon
