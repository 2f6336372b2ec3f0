#pragma once
// The process-wide logger. Callers pass any number of values; they are
// turned into text and joined with single blanks.
#include <sstream>
#include <string>
#include <string_view>

namespace quillon {

// Text form of one log argument (booleans as True/False, none as None).
template <class T>
void append_log_part(std::ostringstream& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "True" : "False");
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out << "None";
  } else {
    out << value;
  }
}

template <class... Args>
std::string join_log_parts(const Args&... args) {
  std::ostringstream out;
  bool first = true;
  ((out << (first ? "" : " "), append_log_part(out, args), first = false), ...);
  return out.str();
}

class LoggerClass {
 public:
  enum class Level { Debug, Info, Warning, Error };

  template <class... Args>
  void debug(const Args&... args) { write(Level::Debug, join_log_parts(args...)); }
  // `logType` is the category ("readWrite", "connection", ...); switched-off
  // categories are not written.
  template <class... Args>
  void info(std::string_view logType, const Args&... args) {
    if (category_enabled(logType)) write(Level::Info, join_log_parts(args...));
  }
  template <class... Args>
  void warning(const Args&... args) { write(Level::Warning, join_log_parts(args...)); }
  template <class... Args>
  void error(const Args&... args) { write(Level::Error, join_log_parts(args...)); }

  virtual ~LoggerClass() = default;
  virtual void write(Level level, const std::string& message);
  virtual bool category_enabled(std::string_view logType) const;
};

// The one process logger.
LoggerClass& logger();

}  // namespace quillon
