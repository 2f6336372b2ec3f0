#include "Device/links/LoggingConnection.h"

#include <exception>

#include "core/Logger.h"
#include "core/Utf8.h"

namespace quillon {
namespace {

void append_escaped(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (quote != 0 && c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (c < 32 || c >= 127) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    out.append(hex, sizeof hex);
    return;
  }
  out += static_cast<char>(c);
}

void append_quoted(std::string& out, std::string_view data, std::string_view lead) {
  const bool has_single = data.find('\'') != std::string_view::npos;
  const bool has_double = data.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += lead;
  out += quote;
  // Runs of plain characters go in whole; only the others one by one.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 32 && c < 127 && c != '\\' && c != static_cast<unsigned char>(quote)) continue;
    out.append(data.data() + plain, i - plain);
    append_escaped(out, c, quote);
    plain = i + 1;
  }
  out.append(data.data() + plain, data.size() - plain);
  out += quote;
}

std::string quoted(std::string_view data, std::string_view lead) {
  std::string out;
  out.reserve(data.size() + 3);
  append_quoted(out, data, lead);
  return out;
}

// The traffic lines of one thread are built in one buffer that keeps its
// room, so a logged exchange allocates nothing.
std::string& traffic_line() {
  thread_local std::string line;
  line.clear();
  return line;
}

// A command given as text shows as text; one that carries binary data
// (a setup upload) shows as bytes.
bool looks_like_text(std::string_view data) {
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return is_valid_utf8(data);
}

}  // namespace

std::string quoted_text(std::string_view data) { return quoted(data, ""); }
std::string quoted_bytes(std::string_view data) { return quoted(data, "b"); }

const std::shared_ptr<LogEnabler>& LoggingConnection::default_switch() {
  static const std::shared_ptr<LogEnabler> shared = std::make_shared<LogEnabler>();
  return shared;
}

LoggingConnection::LoggingConnection(std::shared_ptr<ConnectionInterface> connectionInterface,
                                     std::string logSerial, std::string logType,
                                     std::shared_ptr<LogEnabler> logCondition, int maxLogLen,
                                     LoggerClass* log)
    : ConnectionInterface(connectionInterface ? connectionInterface->defaultTimeout : 1000,
                          connectionInterface ? connectionInterface->bufferSize : 64),
      connectionInterface_(std::move(connectionInterface)),
      condition_(logCondition ? std::move(logCondition) : default_switch()),
      maxLogLen_(maxLogLen),
      log_(log ? log : &logger()),
      logSerial_(std::move(logSerial)),
      logType_(std::move(logType)) {
  if (!connectionInterface_) throw std::invalid_argument("LoggingConnection needs a link");
  con_type = connectionInterface_->con_type;
  rebuild_prefix();
}

void LoggingConnection::rebuild_prefix() {
  std::string prefix;
  if (con_type != connectionEnum::USB) prefix = connection_enum_text(con_type) + " ";
  std::lock_guard lock(labels_mutex_);
  logPrefix_ = prefix + logSerial_ + " " + logType_;
}

void LoggingConnection::append_prefix(std::string& out) const {
  std::lock_guard lock(labels_mutex_);
  out += logPrefix_;
}

std::string LoggingConnection::logPrefix() const {
  std::lock_guard lock(labels_mutex_);
  return logPrefix_;
}

std::string LoggingConnection::logSerial() const {
  std::lock_guard lock(labels_mutex_);
  return logSerial_;
}

std::string LoggingConnection::logType() const {
  std::lock_guard lock(labels_mutex_);
  return logType_;
}

void LoggingConnection::update_logging_info(std::string logSerial, std::string logType) {
  {
    std::lock_guard lock(labels_mutex_);
    logSerial_ = std::move(logSerial);
    logType_ = std::move(logType);
  }
  rebuild_prefix();
  log().info("general", "Updated logging info - Serial: " + this->logSerial() + ", Type: " + this->logType());
}

void LoggingConnection::write(std::string_view command, int timeout, bool add_to_Log) {
  connectionInterface_->write(command, timeout, add_to_Log);
  if (condition_->enabled() && log().category_enabled("readWrite")) {
    std::string& line = traffic_line();
    append_prefix(line);
    line += " write: ";
    append_quoted(line, command, looks_like_text(command) ? "" : "b");
    log().write(LoggerClass::Level::Info, line);  // the category was checked above
  }
}

std::string LoggingConnection::read(int timeout) {
  std::string piece;
  try {
    piece = connectionInterface_->read(timeout);
  } catch (const std::exception& e) {
    const int count = ++read_error_count_;
    if (count == 1) {
      log().error(logPrefix() + " read: " + e.what());
    } else {
      log().debug(logPrefix() + " read: " + e.what() + " (repeated " + std::to_string(count) + "x)");
    }
    throw;
  }
  read_error_count_ = 0;
  if (condition_->enabled() && log().category_enabled("readWrite")) {
    std::string& line = traffic_line();
    append_prefix(line);
    line += " read: ";
    if (piece.size() <= static_cast<std::size_t>(maxLogLen_)) {
      append_quoted(line, piece, "b");
    } else {
      line += std::to_string(piece.size());
      line += "bytes";
    }
    log().write(LoggerClass::Level::Info, line);  // the category was checked above
  }
  return piece;
}

std::string LoggingConnection::read_single(const std::string& command, bool add_to_Log, int timeout) {
  std::string reply;
  try {
    reply = connectionInterface_->read_single(command, add_to_Log, timeout);
  } catch (const std::exception& e) {
    const int count = ++read_single_error_count_;
    const std::string line = logPrefix() + " read_single: " + escaped_text(command) + " -> " + e.what();
    if (count == 1) {
      log().error(line);
    } else {
      log().debug(line + " (repeated " + std::to_string(count) + "x)");
    }
    throw;
  }
  read_single_error_count_ = 0;
  if (condition_->enabled() && log().category_enabled("readWrite")) {
    std::string& line = traffic_line();
    append_prefix(line);
    line += " read_single: ";
    append_escaped_text(line, command);
    line += " -> ";
    if (reply.size() < static_cast<std::size_t>(maxLogLen_)) {
      append_quoted(line, reply, "b");
    } else {
      line += std::to_string(reply.size());
    }
    log().write(LoggerClass::Level::Info, line);  // the category was checked above
  }
  return reply;
}

void LoggingConnection::begin_transaction() { connectionInterface_->begin_transaction(); }

void LoggingConnection::end_transaction() { connectionInterface_->end_transaction(); }

void LoggingConnection::clear_queue() {
  log().warning("clearing queue");
  connectionInterface_->clear_queue();
}

}  // namespace quillon
