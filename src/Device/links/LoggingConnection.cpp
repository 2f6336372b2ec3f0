#include "Device/links/LoggingConnection.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/Logger.h"
#include "core/Utf8.h"

namespace quillon {
namespace {

// Writes the escape of `c` at `p` (at most four bytes); returns the end.
char* write_escaped(char* p, unsigned char c, char quote) {
  char letter = 0;
  switch (c) {
    case '\\': letter = '\\'; break;
    case '\t': letter = 't'; break;
    case '\n': letter = 'n'; break;
    case '\r': letter = 'r'; break;
    default:
      if (quote != 0 && c == static_cast<unsigned char>(quote)) letter = quote;
      break;
  }
  if (letter != 0) {
    *p++ = '\\';
    *p++ = letter;
    return p;
  }
  if (c < 32 || c >= 127) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '\\';
    *p++ = 'x';
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
    return p;
  }
  *p++ = static_cast<char>(c);
  return p;
}

// The characters that stand for themselves between the quotes.
constexpr std::array<bool, 256> plain_characters(char quote) {
  std::array<bool, 256> plain{};
  for (int c = 32; c < 127; ++c) plain[static_cast<std::size_t>(c)] = c != '\\' && c != quote;
  return plain;
}
constexpr auto kPlainInSingle = plain_characters('\'');
constexpr auto kPlainInDouble = plain_characters('"');

void append_quoted(std::string& out, std::string_view data, std::string_view lead) {
  const bool has_single = data.find('\'') != std::string_view::npos;
  const bool has_double = data.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  const auto& is_plain = quote == '"' ? kPlainInDouble : kPlainInSingle;
  // Written in place into room for the longest text (every byte escaped as
  // \xNN), then cut to what was written.
  const std::size_t start = out.size();
  out.resize(start + lead.size() + 2 + 4 * data.size());
  char* p = std::copy(lead.begin(), lead.end(), out.data() + start);
  *p++ = quote;
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_plain[c]) *p++ = ch;
    else p = write_escaped(p, c, quote);
  }
  *p++ = quote;
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string quoted(std::string_view data, std::string_view lead) {
  std::string out;
  out.reserve(data.size() + 3);
  append_quoted(out, data, lead);
  return out;
}

// A traffic line is handed to the logger as its pieces, copied into the
// logging thread's buffer; the logger's flushing thread makes the line from
// them (see the makers below), so an exchange costs its polling thread a
// copy of its bytes.

// A piece for a flag: set when not empty.
std::string_view flag_piece(bool flag) { return flag ? std::string_view("1") : std::string_view(); }

// A count that is nearly always 0 already is only read: written, with a
// fence, every exchange, it would stall on the cold line each time.
void reset_count(std::atomic<int>& count) {
  if (count.load(std::memory_order_relaxed) != 0) count.store(0, std::memory_order_relaxed);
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

// "<prefix> write: <command>": pieces prefix, command.
void make_write_line(std::string& out, std::string_view packed) {
  LoggerClass::Pieces in(packed);
  out += in.next();
  out += " write: ";
  const std::string_view command = in.next();
  append_quoted(out, command, looks_like_text(command) ? "" : "b");
}

// "<prefix> read: <piece>", or its size past the longest shown: pieces
// prefix, piece or size, whether it is the size.
void make_read_line(std::string& out, std::string_view packed) {
  LoggerClass::Pieces in(packed);
  out += in.next();
  out += " read: ";
  const std::string_view piece = in.next();
  if (in.next_flag()) {
    out += piece;
    out += "bytes";
  } else {
    append_quoted(out, piece, "b");
  }
}

// "<prefix> read_single: <command> -> <reply>", or the reply's size past
// the longest shown: pieces prefix, command, reply or size, whether it is
// the size.
void make_read_single_line(std::string& out, std::string_view packed) {
  LoggerClass::Pieces in(packed);
  out += in.next();
  out += " read_single: ";
  append_escaped_text(out, in.next());
  out += " -> ";
  const std::string_view reply = in.next();
  if (in.next_flag()) out += reply;
  else append_quoted(out, reply, "b");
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
      logType_(std::move(logType)),
      traffic_logged_(log_->category_enabled("readWrite")) {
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
  if (condition_->enabled() && traffic_logged_) {
    std::lock_guard lock(labels_mutex_);
    log().write_pieces_later(LoggerClass::Level::Info, make_write_line, {logPrefix_, command});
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
  reset_count(read_error_count_);
  if (condition_->enabled() && traffic_logged_) {
    const bool shown = piece.size() <= static_cast<std::size_t>(maxLogLen_);
    const std::string size = shown ? std::string() : std::to_string(piece.size());
    std::lock_guard lock(labels_mutex_);
    log().write_pieces_later(LoggerClass::Level::Info, make_read_line,
                             {logPrefix_, shown ? std::string_view(piece) : size, flag_piece(!shown)});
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
  reset_count(read_single_error_count_);
  if (condition_->enabled() && traffic_logged_) {
    const bool shown = reply.size() < static_cast<std::size_t>(maxLogLen_);
    const std::string size = shown ? std::string() : std::to_string(reply.size());
    std::lock_guard lock(labels_mutex_);
    log().write_pieces_later(LoggerClass::Level::Info, make_read_single_line,
                             {logPrefix_, command, shown ? std::string_view(reply) : size, flag_piece(!shown)});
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
