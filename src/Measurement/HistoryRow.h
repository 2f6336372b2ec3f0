#pragma once
// Encoding of the value column of buffer.db: a version byte followed by the
// sample, or a fixed gap marker that no sample encodes to.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Measurement/HistorySample.h"

namespace quillon {

class HistoryRowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Never empty: SQLite would store an empty blob bound from a null pointer as NULL.
const std::string& history_gap_marker();

std::string encode_history_sample(const HistorySample& sample);
// The same, with the header's text as history_header_text gives it.
std::string encode_history_sample(const HistorySample& sample, std::string_view header_text);
std::string history_header_text(const Json& header);

// Empty for the gap marker; throws HistoryRowError for anything undecodable.
std::optional<HistorySample> decode_history_row(std::string_view blob);

}  // namespace quillon
