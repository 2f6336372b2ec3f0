/*
 * Turns raw reply text into typed values. For results, parse_measurement() strips the framing,
 * splitProfiles() cuts the rest into one text per profile, and parse_profiles() finds each item's
 * first letter in the instrument's map and lets that entry build the value. The setup takes its
 * own path through parseGeneral(), which counts the profiles before a GeneralParser decodes the
 * items. Profile texts are views, so the reply string must outlive them.
 */
#include "Measurement/MeasurementParser.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string_view>

#include "Measurement/MeasurementMapFactory.h"
#include "core/Logger.h"
#include "core/TextFields.h"

namespace quillon {

ProfileValues MeasurementParser::parse_measurement(const std::optional<std::string>& strmeasurement,
                                                   const std::shared_ptr<const MeasurementGeneral>& general,
                                                   const MeasurementContext& context) const {
  if (!strmeasurement || strmeasurement->empty() || *strmeasurement == "#2,?;") return {};
  const std::string_view s = *strmeasurement;
  // Two characters go from the front and one from the end, keeping the comma that the first
  // profile marker needs: "#1,1,A2;" becomes ",1,A2". A text shorter than three characters gives
  // an empty view.
  const std::string_view inner = s.size() >= 3 ? s.substr(2, s.size() - 3) : std::string_view();
  return parse_profiles(splitProfiles(inner), general, context);
}

// Looks for the markers ",1,", ",2," and so on in turn; each one found closes the profile before
// it. With ",1,A2,B3,2,A4", marker 1 leaves "A2,B3,2,A4", marker 2 adds profile 1 as "A2,B3" and
// leaves "A4", and the missing marker 3 adds that as profile 2. Text without ",1," comes back
// whole as profile 0.
MeasurementParser::ProfileTexts MeasurementParser::splitProfiles(std::string_view strmeasurement) const {
  ProfileTexts out;
  std::string_view remaining = strmeasurement;
  for (int n = 1;; ++n) {
    // ",<n>," written by hand: this runs for every result reply.
    char sep[8];
    sep[0] = ',';
    char* end = std::to_chars(sep + 1, sep + sizeof sep - 1, n).ptr;
    *end++ = ',';
    const std::string_view separator(sep, static_cast<std::size_t>(end - sep));
    const auto first = remaining.find(separator);
    // A reply naming more profiles than any instrument has keeps the rest in the last one.
    if (first == std::string_view::npos || n > kMaxProfiles) {
      // The bound on n also keeps add() inside its fixed array: at n = 17 the sixteenth and last
      // text is added.
      out.add(n - 1, remaining);
      return out;
    }
    if (n != 1) out.add(n - 1, remaining.substr(0, first));
    const auto start = first + separator.size();
    const auto second = remaining.find(separator, start);
    remaining = remaining.substr(start, second == std::string_view::npos ? std::string_view::npos : second - start);
  }
}

ProfileValues MeasurementParser::parse_profiles(const ProfileTexts& valuesdict,
                                                const std::shared_ptr<const MeasurementGeneral>& general,
                                                const MeasurementContext& context) const {
  const MeasurementMap& map =
      MeasurementMapFactory::shared(context.deviceInfo.type, context.type == MeasurementType::VIBRATION);
  ProfileValues out;
  int failures = 0;
  for (const auto& profileText : valuesdict) {
    // Plain names: the field visitor below captures them.
    const int profile = profileText.first;
    const std::string_view text = profileText.second;
    // Creates the profile's entry even when none of its items yields a value.
    auto& list = out[profile];
    list.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    for_each_field(text, ',', [&](std::string_view item) {
      try {
        // Thrown before front(), which is undefined on an empty view, and so counted and logged
        // like other failures.
        if (item.empty()) throw std::out_of_range("empty result item");
        const auto* entry = map.entry_of(item.front());
        // A letter the map does not know is skipped silently and is not a failure.
        if (!entry) return;
        // Read here, the number reaches the value as it would read it.
        list.push_back(entry->make(Value::read_text(item.substr(1)), general, profile));
      } catch (const std::exception& e) {
        if (++failures <= kMaxLoggedItemFailures)
          logger().error(std::string("Error creating measurement value ") + e.what());
      }
    });
  }
  // Failures are counted over all profiles of the reply: 20 of them give 8 single lines and one
  // line for the other 12.
  if (failures > kMaxLoggedItemFailures) {
    logger().error("Error creating measurement value: " + std::to_string(failures - kMaxLoggedItemFailures) +
                   " more items of the reply failed");
  }
  return out;
}

MeasurementGeneral MeasurementParser::parseGeneral(const std::optional<std::string>& strmeasurement,
                                                   const MeasurementContext& context,
                                                   const GeneralParser* parser) const {
  static const GeneralParser shared;
  if (!strmeasurement) throw std::invalid_argument("no setup reply to decode");
  // The reply's closing ";" belongs to no item: left on, it would make the
  // last item (usually "Xa1") fail its conversion every round.
  std::string_view body = *strmeasurement;
  // The length test matters: substr() throws when the start lies past the end.
  body = body.size() > 3 ? body.substr(3) : std::string_view();
  if (!body.empty() && body.back() == ';') body.remove_suffix(1);
  const auto items = split_fields(std::string(body), ',');
  const int profiles = get_profiles_number(items);
  return (parser ? *parser : shared).parseGeneral(items, context, profiles);
}

// Reads the digits that end each "F" item, so "F2:3" names profile 3, and items without closing
// digits are passed over. Capping at 17 in each step keeps a long run of digits from overflowing:
// "F1:200" goes 2, 17, 17 and counts as 16.
int MeasurementParser::get_profiles_number(const std::vector<std::string>& general_values) const {
  int best = 0;
  for (const auto& item : general_values) {
    if (item.size() < 2 || item[0] != 'F') continue;
    std::size_t start = item.size();
    while (start > 1 && item[start - 1] >= '0' && item[start - 1] <= '9') --start;
    if (start == item.size()) continue;
    // Saturate: a count above the bound is the bound.
    int number = 0;
    for (std::size_t i = start; i < item.size(); ++i) {
      number = std::min(kMaxProfiles + 1, number * 10 + (item[i] - '0'));
    }
    best = std::max(best, std::min(number, kMaxProfiles));
  }
  return best;
}

std::optional<std::string> MeasurementParser::getDesiredUnit(const MeasurementContext& context) {
  switch (context.type) {
    case MeasurementType::SOUND: return "dB";
    case MeasurementType::VIBRATION: {
      const auto& t = context.deviceInfo.type;
      // These codes show vibration as acceleration, the others as velocity.
      if (t == "410" || t == "875" || t == "870") return "m/s\u00b2";
      return "mm/s";
    }
    case MeasurementType::METEO: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quillon
