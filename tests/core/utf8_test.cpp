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
