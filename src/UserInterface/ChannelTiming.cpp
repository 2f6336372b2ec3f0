#include "UserInterface/ChannelTiming.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace quillon {

namespace {

long long parse_whole_text(const std::string& text, const char* name) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t digits = begin;
  if (digits < end && (text[digits] == '+' || text[digits] == '-')) ++digits;
  if (digits == end) throw std::invalid_argument(std::string("invalid ") + name + ": '" + text + "'");
  for (std::size_t i = digits; i < end; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      throw std::invalid_argument(std::string("invalid ") + name + ": '" + text + "'");
  }
  long long value = 0;
  const char* first = text.data() + digits;
  auto [ptr, ec] = std::from_chars(first, text.data() + end, value);
  if (ec != std::errc() || ptr != text.data() + end)
    throw std::invalid_argument(std::string("invalid ") + name + ": '" + text + "'");
  return text[begin] == '-' ? -value : value;
}

}  // namespace

long long channel_whole_number(const Json& value, const char* name) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    auto u = value.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(INT64_MAX)) throw std::invalid_argument(std::string(name) + " out of range");
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw std::invalid_argument(std::string(name) + " out of range");
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) return parse_whole_text(value.get<std::string>(), name);
  throw std::invalid_argument(std::string(name) + " must be a whole number, not " + value.type_name());
}

double channel_period(const Json& request) {
  if (!request.is_object()) throw std::invalid_argument(std::string("request is ") + request.type_name() + ", not an object");
  long long ms = 1000;
  if (auto it = request.find("Interval"); it != request.end()) ms = channel_whole_number(*it, "Interval");
  if (ms < 100) ms = 100;
  return static_cast<double>(ms) / 1000.0;
}

std::optional<long long> channel_start_sync(const Json& request) {
  if (!request.is_object()) return std::nullopt;
  auto it = request.find("startSync");
  if (it == request.end()) return 1;
  try {
    return channel_whole_number(*it, "startSync");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double channel_first_wait(long long startSync, double now) {
  if (startSync <= 0) return 0.0;
  double step = static_cast<double>(startSync);
  double wait = std::ceil(now / step) * step - now;
  return wait < 0 ? 0.0 : wait;
}

std::string channel_period_text(double period) {
  char buf[400];
  // The fewest digits after the point that still read back the same.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*f", digits, period);
    if (std::strtod(buf, nullptr) == period) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.17g", period);
  return buf;
}

}  // namespace quillon
