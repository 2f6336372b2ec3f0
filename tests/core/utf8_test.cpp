// The one UTF-8 check: strict at every edge of the encoding.
#include "core/Utf8.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(Utf8, ValidOnlyWithinTheStrictForm) {
  struct Row {
    std::string bytes;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii", true},
      {"\x7f", true},
      {"\xc2\x80", true},               // lowest two-byte
      {"\xdf\xbf", true},               // highest two-byte
      {"\xe0\xa0\x80", true},           // lowest three-byte
      {"\xed\x9f\xbf", true},           // just below the surrogates
      {"\xee\x80\x80", true},           // just above them
      {"\xf0\x90\x80\x80", true},       // lowest four-byte
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc0\x80", false},              // overlong NUL
      {"\xc1\xbf", false},              // overlong, two bytes
      {"\xe0\x9f\xbf", false},          // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", false},      // overlong, four bytes
      {"\xed\xa0\x80", false},          // first surrogate
      {"\xed\xbf\xbf", false},          // last surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf5\x80\x80\x80", false},      // lead byte past the range
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\x80", false},                  // lone continuation
      {"a\xe2\x82", false},             // cut short at the end
      {"\xf0\x9f\x98", false},          // four-byte cut short
      {"\xe2(\xac", false},             // continuation missing
      {std::string("a\0b", 3), true},   // NUL is a character
      // Longer text is read eight plain bytes at a time: sequences on and
      // across the edges of those runs (a string literal ends each escape).
      {"#2,1,M64.3,R58.1,P70.0;", true},
      {"12345678\x80", false},                         // right after a run
      {"1234567\xc3\xa9 and more text", true},         // across the edge of one
      {"1234567\xe2\x82", false},                      // cut short across it
      {"abcdefgh\xed\xa0\x80" "abcdefgh", false},      // a surrogate between two
      {"abcdefghijklmnop\xf0\x9f\x98\x80", true},      // four bytes after two
      {std::string("abc\0efgh\0jklmnop", 17), true},   // NULs within runs
      {"\xc3\xa9" "abcdefgh", true},                    // plain to the end after a sequence
      {"abcdefghij\xc3", false},                        // cut short in the last eight
      {"\xc3\xa9" "abcdefg\x80", false},                // a stray byte in the last eight
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << testing::PrintToString(row.bytes);
    EXPECT_EQ(decode_utf8(row.bytes).has_value(), row.valid) << testing::PrintToString(row.bytes);
    if (row.valid) {
      EXPECT_EQ(encode_utf8(*decode_utf8(row.bytes)), row.bytes);
    }
  }
}

TEST(Utf8, DecodesToTheCodePoints) {
  EXPECT_EQ(decode_utf8("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\u20ac\U0001F600"));
}

}  // namespace
}  // namespace quillon
