#pragma once
// A result-letter map: ordered table from a one-letter result code to the
// value class that names and holds the result.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Measurement/Value.h"

namespace quillon {

struct MeasurementMapEntry {
  using Factory = std::function<ValuePtr(const Json& text, const MeasurementValue::GeneralPtr& general, int profile)>;
  // Name of the value class ("Leq", "Rolling", "aw", ...).
  std::string valueClass;
  // The bound rolling-time index of the rolling entries.
  std::optional<int> rollingNum;
  // Builds the value (and names it) from the item's value text, the setup and the profile.
  Factory make;
};

class MeasurementMap {
 public:
  using Table = std::vector<std::pair<std::string, MeasurementMapEntry>>;

  MeasurementMap() = default;
  // A copy's letters point into its own table.
  MeasurementMap(const MeasurementMap& other) : table_(other.table_) { index_letters(); }
  MeasurementMap& operator=(const MeasurementMap& other) {
    table_ = other.table_;
    index_letters();
    return *this;
  }
  virtual ~MeasurementMap() = default;

  // The entry for `letter` (case-sensitive), or null when the table has none.
  const MeasurementMapEntry* operator[](const std::string& letter) const;
  // The same for a one-character letter, without a search: every item of
  // every result reply is looked up.
  const MeasurementMapEntry* entry_of(char letter) const noexcept {
    return by_letter_[static_cast<unsigned char>(letter)];
  }
  // The table in order.
  const Table& _map() const noexcept { return table_; }
  // The letters in table order.
  std::vector<std::string> letters() const;

 protected:
  // An existing letter keeps its place; a new one goes to the end.
  void set(const std::string& letter, MeasurementMapEntry entry);
  void remove(const std::string& letter);

 private:
  // Points into table_ for its one-character letters; rebuilt on each change.
  void index_letters();

  Table table_;
  std::array<const MeasurementMapEntry*, 256> by_letter_{};
};

}  // namespace quillon
