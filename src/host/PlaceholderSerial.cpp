#include "host/PlaceholderSerial.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace quillon {

namespace {

// The placeholders in their compared form: ASCII letters and digits only,
// lower case.
constexpr std::string_view kPlaceholders[] = {
    "tobefilledbyoem",       "defaultstring",  "systemserialnumber", "chassisserialnumber", "baseboardserialnumber",
    "type2boardserialnumber", "serialnumber",  "systemserial",       "serial",              "sn",
    "0123456789",            "123456789",      "1234567890",         "12345678",            "0123456789abcdef",
    "none",                  "null",           "empty",              "na",                  "notspecified",
    "notapplicable",         "notavailable",   "notpresent",         "unknown",             "default",
    "oem",                   "invalid",
};

// Letters and digits lower-cased; other ASCII dropped; other bytes kept,
// so a serial in another script is never taken for an empty one.
std::string compared_form(std::string_view serial) {
  std::string kept;
  for (char c : serial) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      kept.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      kept.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return kept;
}

}  // namespace

bool is_placeholder_serial(std::string_view serial) {
  const std::string key = compared_form(serial);
  if (key.empty()) return true;
  // "0000000000", "FFFFFFFF", "xxxxxxxx": one character over and over.
  if (std::all_of(key.begin(), key.end(), [&](char c) { return c == key.front(); })) return true;
  return std::find(std::begin(kPlaceholders), std::end(kPlaceholders), key) != std::end(kPlaceholders);
}

}  // namespace quillon
