/*
 * Turns the bytes of a JSON message in UTF-8, UTF-16 or UTF-32 into UTF-8. The encoding is picked
 * from a byte order mark or, without one, from where the first zero bytes lie; wider units are
 * then read one by one and written out again. Broken UTF-16 or UTF-32 input throws
 * std::invalid_argument.
 */
#include "UserInterface/WsText.h"

#include <cstdint>
#include <stdexcept>

namespace quillon {

bool is_blank(const std::string& data) {
  for (unsigned char c : data) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

namespace {

// A low surrogate without its high one is refused here, as decode() pairs only from the high one.
// 0x20AC takes three bytes: E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw std::invalid_argument("invalid code point in message");
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Little-endian units are read from their last byte down: AC 20 gives 0x20AC.
std::uint32_t unit(const std::string& b, std::size_t i, int width, bool big) {
  std::uint32_t v = 0;
  for (int k = 0; k < width; ++k) {
    std::uint32_t byte = static_cast<unsigned char>(b[i + (big ? k : width - 1 - k)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::string decode(const std::string& b, std::size_t start, int width, bool big) {
  if ((b.size() - start) % width != 0) throw std::invalid_argument("message length does not fit its encoding");
  std::string out;
  for (std::size_t i = start; i < b.size(); i += width) {
    std::uint32_t cp = unit(b, i, width, big);
    if (width == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= b.size()) throw std::invalid_argument("broken surrogate pair in message");
      std::uint32_t low = unit(b, i + 2, 2, big);
      if (low < 0xDC00 || low > 0xDFFF) throw std::invalid_argument("broken surrogate pair in message");
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::string json_bytes_to_utf8(const std::string& b) {
  // Past the end this gives 0x100, which equals no byte, so short input matches no mark.
  auto at = [&](std::size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100; };
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return b.substr(3);
  // Tested before the UTF-16 mark, because FF FE also begins this one.
  if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return decode(b, 4, 4, false);
  if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return decode(b, 4, 4, true);
  if (at(0) == 0xFF && at(1) == 0xFE) return decode(b, 2, 2, false);
  if (at(0) == 0xFE && at(1) == 0xFF) return decode(b, 2, 2, true);
  // JSON text starts with an ASCII character, so its zero bytes show width and order: "{" is 7B 00
  // 00 00 in little-endian UTF-32. The four-byte patterns go first, since 7B 00 alone would pass
  // for UTF-16.
  if (b.size() >= 4) {
    if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) != 0) return decode(b, 0, 4, true);
    if (at(0) != 0 && at(1) == 0 && at(2) == 0 && at(3) == 0) return decode(b, 0, 4, false);
  }
  if (b.size() >= 2) {
    if (at(0) == 0 && at(1) != 0) return decode(b, 0, 2, true);
    if (at(0) != 0 && at(1) == 0) return decode(b, 0, 2, false);
  }
  // Anything else is taken as UTF-8 and returned unchecked.
  return b;
}

}  // namespace quillon
