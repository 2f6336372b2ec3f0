// The per-model protocol classes whose differences are a query or two.
#include <exception>
#include <stdexcept>

#include "Device/protocol/RZ415ConnectionHelper.h"
#include "Device/protocol/RZ520ConnectionHelper.h"
#include "Device/protocol/RZ630ConnectionHelper.h"
#include "Device/protocol/RZ740ConnectionHelper.h"
#include "Device/protocol/RZ860ConnectionHelper.h"
#include "Device/protocol/RZ865ConnectionHelper.h"
#include "Device/protocol/RollingTimes.h"
#include "core/Numbers.h"

namespace quillon {

SpectrumResult RZ415ConnectionHelper::read_spectrum_impl(bool add_to_Log, int timeout, const std::string&) {
  return connectionHelper::read_spectrum_impl(add_to_Log, timeout, "#3;");
}

std::string RZ520ConnectionHelper::getValues_impl() {
  // Built once: a command this long would be a new string every second.
  static const std::string kCommand = "#2,M?,R?,P?,N,S?,U?,Y?,Z?,o?,O?;";
  return query(kCommand);
}

std::vector<long long> RZ520ConnectionHelper::get_rolling_times_impl() {
  return rolling_times_from_reply(query("#1,Xu?,Xt?;"));
}

std::vector<long long> RZ630ConnectionHelper::get_rolling_times_impl() {
  return rolling_times_from_reply(query("#S,BT,BU;"));
}

std::vector<long long> RZ865ConnectionHelper::get_rolling_times_impl() {
  return rolling_times_from_reply(query("#S,BU,BW;"));
}

std::vector<long long> RZ860ConnectionHelper::get_rolling_times_impl() {
  // Subversions 1 and 3 have fixed lengths; the others report them.
  const char subversion = before_close(query("#7,US;"));
  if (subversion == '1' || subversion == '3') return {900, 3600};
  return rolling_times_from_reply(query("#S,BU,BW;"));
}

double RZ740ConnectionHelper::getFFTSeparation_impl() {
  try {
    const std::string reply = query("#7,FR;");
    const auto pieces = split_fields(reply.substr(0, reply.size() - 1), ',');
    if (pieces.empty()) throw std::runtime_error("no separation field");
    const auto value = parse_double(pieces.back(), NumberSyntax{.allow_blanks = true, .allow_underscores = true,
                                                                .allow_non_finite = false});
    if (!value) throw std::runtime_error("separation is not a number: " + pieces.back());
    return *value;
  } catch (...) {
    // Every failure, a lost instrument included, reads as this one.
    std::throw_with_nested(std::runtime_error("error reading 740 Separation"));
  }
}

bool RZ740ConnectionHelper::isSpectrumFFT_impl() {
  switch (before_close(query("#S,CC;"))) {
    case '1': return true;
    case '3': return false;
    default: throw std::runtime_error("Unknown Response 740 CC");
  }
}

bool RZ740ConnectionHelper::isSpectrumInResponse_impl(const std::string& reply) {
  if (reply.size() < 4) throw std::out_of_range("spectrum reply too short");
  return reply[3] == ' ';
}

}  // namespace quillon
