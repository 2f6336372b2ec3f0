#pragma once
// The bytes of one instrument setup file (32-byte header included), their
// count and the setup's name: the text from byte 34 up to the first NUL.
#include <cstddef>
#include <string>

namespace quillon {

class setupFile {
 public:
  // Throws std::invalid_argument("Invalid bytes provided for setupFile")
  // when the name is not valid UTF-8.
  explicit setupFile(std::string bytes);

  // True when there are bytes.
  explicit operator bool() const { return !content.empty() && size > 0; }

  std::string content;
  std::size_t size = 0;
  std::string name;
};

}  // namespace quillon
