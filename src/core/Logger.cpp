#include "Logger.h"

#include <iostream>

namespace quillon {

// Provisional: the file handlers with rotation replace this.
void LoggerClass::write(Level level, const std::string& message) {
  static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  std::clog << names[static_cast<int>(level)] << " - " << message << '\n';
}

bool LoggerClass::category_enabled(std::string_view logType) const { return logType != "Nerida"; }

LoggerClass& logger() {
  static LoggerClass instance;
  return instance;
}

}  // namespace quillon
