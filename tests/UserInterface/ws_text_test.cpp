/*
 * Checks how a handshake's cookie and origin headers are read and how message bytes become UTF-8
 * JSON text. The cookie and origin tests walk tables of input and expected result, and name the
 * failing input. The Unicode test builds its own UTF-16 and UTF-32 bytes from one UTF-8 sample, so
 * each form must convert back to that sample.
 */
#include <gtest/gtest.h>

#include "UserInterface/TamsaSocket.h"
#include "UserInterface/WsText.h"

namespace quillon {
namespace {

TEST(WsCookie, TokenIsFoundByExactName) {
  const std::pair<const char*, const char*> cases[] = {
      {"theme=dark; token=ab=cd==", "ab=cd=="},
      {"tokenx=1", ""},
      {"  token=first  ; token=second", "first"},
      {"", ""},
      {"token=\"quoted\"", "\"quoted\""},
      {"Token=upper", ""},
      {"token=", ""},
      {";;token=x;", "x"},
  };
  for (const auto& [header, value] : cases) EXPECT_EQ(TamsaSocket::_extract_cookie(header, "token"), value) << header;
}

TEST(WsOrigin, OnlyTheUnitsOwnWebFrontCounts) {
  // The front on 80 and on a fallback port; the unit's multicast-DNS name.
  const OwnWebOrigins own{{80, 8080}, UnitNames({"qg500.local"}, [] { return std::vector<std::string>{}; })};
  struct Case {
    const char* origin;
    bool own;
  };
  const Case cases[] = {
      {"http://192.168.5.1", true},
      {"http://192.168.5.1:8080", true},
      {"http://QG500.local", true},
      {"https://192.168.5.1", false},  // 443 is not a web front port here
      {"http://192.168.5.1:8001", false},
      {"http://evil.example", false},
      {"http://evil.example:8080", false},  // whatever the Host says (DNS rebinding)
      {"http://192.168.5.1.evil.example", false},
      {"http://user@192.168.5.1", false},
      {"null", false},
      {"file://", false},
      {"http://[::1]:80", true},
      {"http://192.168.5.1:99999", false},
  };
  for (const auto& c : cases) {
    // Only the ownSite verdict is compared, so a false row accepts whichever other verdict comes
    // back.
    EXPECT_EQ(judge_site(BrowserHeaders{c.origin, ""}, own) == CallerSite::ownSite, c.own) << c.origin;
  }
}

TEST(WsText, BlankMessages) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \r\n\t"));
  EXPECT_FALSE(is_blank(" {} "));
}

TEST(WsText, BinaryJsonInEveryUnicodeForm) {
  const std::string text = "{\"a\": \"\xC3\xA9\xF0\x9F\x98\x80\"}";  // é and an emoji
  auto encode = [&](int width, bool big, bool bom) {
    std::u32string points;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = text[i];
      int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // Keeps the payload bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and the loop below
      // makes (3 << 6) | 0x29 = 0xE9.
      char32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      points.push_back(cp);
      i += len;
    }
    if (bom) points.insert(points.begin(), 0xFEFF);
    std::string out;
    auto put = [&](std::uint32_t unit, int bytes) {
      for (int k = 0; k < bytes; ++k) {
        int shift = big ? (bytes - 1 - k) * 8 : k * 8;
        out += static_cast<char>((unit >> shift) & 0xFF);
      }
    };
    for (char32_t cp : points) {
      if (width == 4) {
        put(cp, 4);
      } else if (cp >= 0x10000) {
        // UTF-16 needs a surrogate pair above 0xFFFF: 0x1F600 leaves 0xF600, giving 0xD83D and
        // then 0xDE00. The byte order applies within each unit, while the high surrogate comes
        // first either way.
        put(0xD800 + ((cp - 0x10000) >> 10), 2);
        put(0xDC00 + ((cp - 0x10000) & 0x3FF), 2);
      } else {
        put(cp, 2);
      }
    }
    return out;
  };
  for (int width : {2, 4}) {
    for (bool big : {false, true}) {
      for (bool bom : {false, true}) {
        SCOPED_TRACE(std::to_string(width) + (big ? " BE" : " LE") + (bom ? " BOM" : ""));
        // The expected text has no byte order mark, so a mark must be dropped, and without one the
        // width and order must be found from the bytes.
        EXPECT_EQ(json_bytes_to_utf8(encode(width, big, bom)), text);
      }
    }
  }
  EXPECT_EQ(json_bytes_to_utf8("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(json_bytes_to_utf8(text), text);
  // The explicit length keeps the embedded zero byte; a plain literal would end after the brace.
  EXPECT_THROW(json_bytes_to_utf8(std::string("{\0\"", 3)), std::invalid_argument);  // odd length as UTF-16
}

}  // namespace
}  // namespace quillon
