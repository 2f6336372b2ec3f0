/*
 * Checks the UTF-8 decoder, the digit and white-space classes and the stripping of text ends. Each
 * helper is tried on accepted input and on near misses that must be refused or left alone.
 */
#include "host/UnicodeText.h"

#include <gtest/gtest.h>


namespace quillon {
namespace {

using namespace unicode;

TEST(DecodeUtf8, StrictAboutMalformedBytes) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  for (const Row& row : {Row{"plain", true}, Row{"\u00e9\u20ac\U0001F600", true}, Row{"", true},
                         Row{"\xc0\xaf", false},          // overlong "/"
                         Row{"\xe0\x80\xaf", false},      // overlong, three bytes
                         Row{"\xed\xa0\x80", false},      // surrogate
                         Row{"\xf4\x90\x80\x80", false},  // above U+10FFFF
                         Row{"\xc3", false},              // cut short
                         Row{"\x80", false}, Row{"\xff", false}, Row{"a\xc3(", false}}) {
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << testing::PrintToString(row.bytes);
    if (row.valid) {
      // Only valid rows are decoded here, since the result is dereferenced; encoding it again must
      // give back the same bytes.
      EXPECT_EQ(encode_utf8(*decode_utf8(row.bytes)), row.bytes);
    }
  }
}

TEST(CharacterClasses, DigitsOfEveryScriptAndTheWhiteSpaceSet) {
  for (char32_t c : {U'0', U'9', U'\u0669', U'\u09EF', U'\uFF19', U'\U0001D7FF', U'\U0001FBF9'}) {
    EXPECT_TRUE(is_unicode_decimal_digit(c)) << static_cast<unsigned>(c);
  }
  // '/' and ':' sit directly beside 0 to 9, and U+1FBFA directly after the digit U+1FBF9.
  // Superscript two, circled one and one half have numeric values but are not decimal digits.
  for (char32_t c : {U'/', U':', U'a', U'\u00B2', U'\u2460', U'\u0670', U'\U0001FBFA', U'\u00BD'}) {
    EXPECT_FALSE(is_unicode_decimal_digit(c)) << static_cast<unsigned>(c);
  }
  int spaces = 0;
  // Going through all code points catches a space too many as well as one missing.
  for (char32_t c = 0; c < 0x110000; ++c) spaces += is_unicode_space(c);
  EXPECT_EQ(spaces, 29);
  EXPECT_FALSE(is_unicode_space(U'\0'));
  EXPECT_FALSE(is_unicode_space(U'\u200B'));
}

TEST(StripUnicodeSpace, BothEndsOnly) {
  EXPECT_EQ(strip_unicode_space("\u3000 a b\t\n"), "a b");
  EXPECT_EQ(strip_unicode_space("   "), "");
  // A byte that is not valid UTF-8 is kept, and the spaces around it are still stripped.
  EXPECT_EQ(strip_unicode_space(" \xff x "), "\xff x");
}

}  // namespace
}  // namespace quillon
