#pragma once
// A logger that discards every line: fuzz bodies log a lot, and files would
// slow millions of runs and fill the disk.
#include <string>
#include <string_view>

#include "core/Logger.h"

namespace quillon::fuzz {

class QuietLog : public LoggerClass {
 public:
  void write(Level, const std::string&) override {}
  bool category_enabled(std::string_view) const override { return true; }
};

}  // namespace quillon::fuzz
