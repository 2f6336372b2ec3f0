#pragma once
// A rotating log file whose limit bounds the size the file would have when
// gzip-compressed; older copies are kept compressed as name.1.gz, name.2.gz, ...
#include <string>

#include "core/RotatingFileHandler.h"

namespace quillon {

class CompressedRotatingFileHandler : public RotatingFileHandler {
 public:
  using RotatingFileHandler::RotatingFileHandler;

  // gzip (RFC 1952) at level 9; `header_name` empty writes no name field.
  static std::string gzip(const std::string& data, const std::string& header_name = "");

 protected:
  bool should_rollover(std::size_t line_bytes) override;
  void do_rollover() override;
};

}  // namespace quillon
