#include "files/FileFactory.h"

#include <stdexcept>

namespace quillon {

namespace {

unsigned byte_at(std::string_view b, std::size_t i) {
  if (i >= b.size()) throw std::out_of_range("directory entry shorter than 32 bytes");
  return static_cast<unsigned char>(b[i]);
}

bool removed_as_whitespace(unsigned c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0;
}

void append_latin1(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

DeviceFilePtr FileFactory::parseBytes(std::string_view b) const {
  if (byte_at(b, 0) == 0xE5) return std::make_shared<NoneFile>();
  std::string name = _getName(b);
  const long long size = _getFileSize(b);
  const FileTime created = _getCreationDay(b);
  const long long address = _getFileAddress(b);
  const bool folder = _isFolder(b);
  return std::make_shared<DeviceFile>(std::move(name), size, created, address, folder);
}

std::string FileFactory::_getName(std::string_view b) const {
  std::string out;
  auto add = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const unsigned c = byte_at(b, i);
      if (!removed_as_whitespace(c)) append_latin1(out, c);
    }
  };
  add(0, 8);
  if (_getFileSize(b) != 0) {
    out += '.';
    add(8, 11);
  }
  return out;
}

long long FileFactory::_getFileSize(std::string_view b) const {
  return static_cast<long long>(byte_at(b, 28)) + 256LL * byte_at(b, 29) + 65536LL * byte_at(b, 30) +
         16777216LL * byte_at(b, 31);
}

long long FileFactory::_getFileAddress(std::string_view b) const {
  return static_cast<long long>(byte_at(b, 26)) + 256LL * byte_at(b, 27) + 65536LL * byte_at(b, 20) +
         16777216LL * byte_at(b, 21);
}

bool FileFactory::_isFolder(std::string_view b) const { return byte_at(b, 11) == 0x10; }

FileTime FileFactory::_getCreationDay(std::string_view b) const {
  const unsigned date = byte_at(b, 16) + 256u * byte_at(b, 17);
  const unsigned time = byte_at(b, 14) + 256u * byte_at(b, 15);
  return FileTime::make(static_cast<int>(((date >> 9) & 127u) + 1980u), static_cast<int>((date >> 5) & 15u),
                        static_cast<int>(date & 31u), static_cast<int>((time >> 11) & 31u),
                        static_cast<int>((time >> 5) & 63u), static_cast<int>((time & 31u) * 2u));
}

std::string entry_name_problem(const std::string& name) {
  if (name.empty()) return "empty name";
  if (name == "." || name == "..") return "name is a folder reference";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/' || c == '\\') return "name holds a path separator";
    if (c == 0) return "name holds a NUL byte";
    if (c < 0x20 || c == 0x7F) return "name holds a control character";
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F)
      return "name holds a control character";
  }
  return "";
}

}  // namespace quillon
