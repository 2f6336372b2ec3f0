#pragma once
// Parses the replies of one poll: the setup reply into the decoded setup,
// and the result and averaged-result replies into named values per profile.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Measurement/GeneralParser.h"
#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"
#include "Measurement/Value.h"

namespace quillon {

// Profile number -> that profile's values, in reply order.
using ProfileValues = std::map<int, std::vector<ValuePtr>>;

class MeasurementParser {
 public:
  // No instrument has more profiles than this; a reply naming more is cut here.
  static constexpr int kMaxProfiles = 16;
  // Failing items of one reply logged each; the rest are counted in one line,
  // so a reply of thousands of empty items cannot flood the log.
  static constexpr int kMaxLoggedItemFailures = 8;

  // Empty map for a missing or empty reply and for "#2,?;".
  ProfileValues parse_measurement(const std::optional<std::string>& strmeasurement,
                                  const std::shared_ptr<const MeasurementGeneral>& general,
                                  const MeasurementContext& context) const;
  // Reply text without the group echo and the closing ";" -> profile
  // texts in profile order, as views into that text.
  // At most kMaxProfiles of them, so they are kept in place.
  class ProfileTexts {
   public:
    void add(int profile, std::string_view text) { items_[count_++] = {profile, text}; }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.begin() + static_cast<std::ptrdiff_t>(count_); }

   private:
    std::array<std::pair<int, std::string_view>, kMaxProfiles> items_{};
    std::size_t count_ = 0;
  };
  ProfileTexts splitProfiles(std::string_view strmeasurement) const;
  ProfileValues parse_profiles(const ProfileTexts& valuesdict,
                               const std::shared_ptr<const MeasurementGeneral>& general,
                               const MeasurementContext& context) const;
  // Cuts the setup reply (after its first three characters, without its
  // closing ";") into items and decodes them with `parser` (the
  // shared GeneralParser when null). Throws for a missing reply.
  MeasurementGeneral parseGeneral(const std::optional<std::string>& strmeasurement, const MeasurementContext& context,
                                  const GeneralParser* parser = nullptr) const;
  // Highest profile number the "F" items name (at most kMaxProfiles); 0 for none.
  int get_profiles_number(const std::vector<std::string>& general_values) const;
  // Unit in which a record's results are shown: "dB", "m/s²", "mm/s", or none for weather.
  static std::optional<std::string> getDesiredUnit(const MeasurementContext& context);
};

}  // namespace quillon
