#pragma once
// A calendar moment in whole seconds, no time zone: the creation time of an
// instrument file and the bounds of a file filter.
#include <compare>
#include <string>

namespace quillon {

struct FileTime {
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;

  auto operator<=>(const FileTime&) const = default;
  bool operator==(const FileTime&) const = default;

  // "2021-03-04 05:06:08", a four-digit year (leading zeros below 1000).
  std::string text() const;

  // Checks the fields in the order month, day, hour, minute, second and
  // throws std::invalid_argument naming the first one out of range.
  static FileTime make(int year, int month, int day, int hour, int minute, int second);
  // Reads "%Y-%m-%d %H:%M:%S": four-digit year, other fields one or two
  // digits, whitespace between date and time, nothing before or after.
  // Throws std::invalid_argument naming the text and the form.
  static FileTime parse(const std::string& text);
};

}  // namespace quillon
