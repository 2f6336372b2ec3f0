#include "files/FileTime.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace quillon {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_length(int y, int m) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : lengths[m - 1];
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads `minDigits` to `maxDigits` digits at `pos`.
bool read_number(const std::string& s, std::size_t& pos, std::size_t minDigits, std::size_t maxDigits, int& out) {
  std::size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < maxDigits && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos - start < minDigits) return false;
  out = value;
  return true;
}

}  // namespace

std::string FileTime::text() const {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return buffer;
}

FileTime FileTime::make(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12) throw std::invalid_argument("month must be in 1..12, not " + std::to_string(month));
  if (day < 1 || day > month_length(year, month))
    throw std::invalid_argument("day is out of range for month: " + std::to_string(day));
  if (hour < 0 || hour > 23) throw std::invalid_argument("hour must be in 0..23, not " + std::to_string(hour));
  if (minute < 0 || minute > 59) throw std::invalid_argument("minute must be in 0..59, not " + std::to_string(minute));
  if (second < 0 || second > 59) throw std::invalid_argument("second must be in 0..59, not " + std::to_string(second));
  return FileTime{year, month, day, hour, minute, second};
}

FileTime FileTime::parse(const std::string& s) {
  const auto fail = [&] {
    return std::invalid_argument("time data '" + s + "' does not match format '%Y-%m-%d %H:%M:%S'");
  };
  std::size_t pos = 0;
  int y, mo, d, h, mi, se;
  auto expect = [&](char c) {
    if (pos >= s.size() || s[pos] != c) throw fail();
    ++pos;
  };
  if (!read_number(s, pos, 4, 4, y)) throw fail();
  expect('-');
  if (!read_number(s, pos, 1, 2, mo)) throw fail();
  expect('-');
  if (!read_number(s, pos, 1, 2, d)) throw fail();
  std::size_t blanks = pos;
  while (pos < s.size() && is_space(s[pos])) ++pos;
  if (pos == blanks) throw fail();
  if (!read_number(s, pos, 1, 2, h)) throw fail();
  expect(':');
  if (!read_number(s, pos, 1, 2, mi)) throw fail();
  expect(':');
  if (!read_number(s, pos, 1, 2, se)) throw fail();
  if (pos != s.size()) throw fail();
  return make(y, mo, d, h, mi, se);
}

}  // namespace quillon
