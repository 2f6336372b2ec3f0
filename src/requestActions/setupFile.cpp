#include "requestActions/setupFile.h"

#include <stdexcept>

#include "Device/links/ConnectionInterface.h"

namespace quillon {

namespace {

constexpr std::size_t kNameOffset = 34;

}  // namespace

setupFile::setupFile(std::string bytes) : content(std::move(bytes)), size(content.size()) {
  if (content.size() > kNameOffset) {
    const auto end = content.find('\0', kNameOffset);
    // Without a terminating NUL the name is empty, never the rest of the file.
    if (end != std::string::npos) name = content.substr(kNameOffset, end - kNameOffset);
  }
  if (!is_valid_utf8(name)) throw std::invalid_argument("Invalid bytes provided for setupFile");
}

}  // namespace quillon
