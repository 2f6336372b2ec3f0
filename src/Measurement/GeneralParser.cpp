/*
 * Decodes an instrument's setup reply, a list of short text items, into one MeasurementGeneral.
 * fillValues hands the items over one by one, and fillSingleValue recognises each by its leading
 * letters and fills the matching field. A malformed item throws, is counted and logged, and does
 * not stop the items after it. General415Parser reads integration items per profile, and
 * General875Parser adds the band item before the common decoding.
 */
#include "Measurement/GeneralParser.h"

#include <stdexcept>

#include "core/Logger.h"
#include "core/Numbers.h"
#include "core/RepeatedFailureLog.h"

namespace quillon {

namespace {

// Throws with the key in the message, which fillValues then logs beside the item.
const std::string& lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  if (it == table.end()) throw std::out_of_range("'" + key + "'");
  return it->second;
}

std::int64_t whole_number(const std::string& text) {
  auto v = parse_int(text);
  if (!v) throw std::invalid_argument("invalid literal for a whole number: '" + text + "'");
  return *v;
}

char char_at(const std::string& s, std::size_t i) {
  // Without this check a bare "f" would read the string's terminator and look that up as a filter
  // code.
  if (i >= s.size()) throw std::out_of_range("string index out of range");
  return s[i];
}

// Every record decodes its instrument's setup reply again, so a faulty item
// fails every round: logged once per instrument, then summarised.
RepeatedFailureLog& setup_failure_log() {
  RepeatedFailureSettings settings;
  settings.writtenFirst = 1;
  // Each faulty item of a setup reply is its own kind.
  settings.maxKindsPerSource = 64;
  // Created on the first call, which alone decides the settings, and never destroyed, so it stays
  // usable while other statics are torn down.
  static RepeatedFailureLog* log = new RepeatedFailureLog(logger(), settings);
  return *log;
}

}  // namespace

const std::map<std::string, std::string>& MeasurementMaps::filternames() {
  static const std::map<std::string, std::string> t{{"F1", "Z"}, {"F2", "A"}, {"F3", "C"}, {"F5", "B"}, {"F6", "LF"}};
  return t;
}

const std::map<std::string, std::string>& MeasurementMaps::peakfilternames() {
  static const std::map<std::string, std::string> t{{"J1", "Z"}, {"J2", "A"}, {"J3", "C"}, {"J5", "B"}, {"J6", "LF"}};
  return t;
}

// Keyed by the digit alone, unlike the other tables, because fillSingleValue looks up just the
// character after "f".
const std::map<std::string, std::string>& MeasurementMaps::spectrumfilters() {
  static const std::map<std::string, std::string> t{{"0", "HP"}, {"1", "Z"}, {"2", "A"},
                                                     {"3", "C"},  {"5", "B"}, {"6", "LF"}};
  return t;
}

const std::map<std::string, std::string>& MeasurementMaps::detecorsnames() {
  static const std::map<std::string, std::string> t{{"C0", "I"}, {"C1", "F"}, {"C2", "S"}};
  return t;
}

MeasurementGeneral GeneralParser::parseGeneral(const std::vector<std::string>& values,
                                               const MeasurementContext& context, int profiles_number) const {
  MeasurementGeneral r;
  MeasurementMaps maps;
  TimeMultiplier timemultiplier{{'s', 1}, {'m', 60}, {'h', 3600}};
  fillValues(values, context, profiles_number, r, maps, timemultiplier);
  return r;
}

namespace {
// One count per thread, so a caller can compare it before and after a parse without seeing other
// threads' failures.
thread_local std::uint64_t failed_setup_items = 0;
}  // namespace

std::uint64_t GeneralParser::failures_on_this_thread() noexcept { return failed_setup_items; }

void GeneralParser::fillValues(const std::vector<std::string>& values, const MeasurementContext& context,
                               int profiles_number, MeasurementGeneral& r, const MeasurementMaps& maps,
                               const TimeMultiplier& timemultiplier) const {
  for (const auto& value : values) {
    // The try sits inside the loop so that one bad item costs only itself. Whatever that item had
    // stored before it threw remains in r.
    try {
      fillSingleValue(context, profiles_number, r, maps, timemultiplier, value);
    } catch (const std::exception& e) {
      ++failed_setup_items;
      setup_failure_log().failure(LoggerClass::Level::Error, "instrument " + context.deviceInfo.serial,
                                  "Error parsing " + value, "Error parsing " + value + " genral " + e.what());
    }
  }
}

// Reads the profile from items shaped letter, any character but a newline, colon, number. With
// three profiles "F1:2" gives 2, while "F1:4", "F1:02" and "F1:" give 0, which callers take as
// "not such an item".
int GeneralParser::profile_of_item(const std::string& item, char letter, int profiles_number) {
  if (item.size() < 4 || item[0] != letter || item[1] == '\n' || item[2] != ':') return 0;
  const std::string digits = item.substr(3);
  // At most three digits, so the sum below cannot exceed 999.
  if (digits.size() > 3 || digits[0] == '0') return 0;
  int p = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    p = p * 10 + (c - '0');
  }
  return p >= 1 && p <= profiles_number ? p : 0;
}

void GeneralParser::fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                    const MeasurementMaps& maps, const TimeMultiplier& timemultiplier,
                                    const std::string& value) const {
  LEQDetector(profiles_number, r, value);

  // "f1" gives "LZeq", "f2" gives "LAeq".
  if (value.starts_with("f")) {
    r.spectrumFilter = "L" + lookup(maps.spectrumfilters(), std::string(1, char_at(value, 1))) + "eq";
  }

  // "D10m" keeps the text "10m" and stores 10 * 60 = 600 seconds. An item whose last character is
  // 0, such as "D0", stores -1 and leaves the text field alone.
  if (value.starts_with("D")) {
    const char last = value.back();
    if (last != '0') {
      r.strintegrationperiod = value.substr(1);
      // The number is kept even when the unit letter turns out unknown.
      r.integrationperiod = whole_number(value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string());
      auto unit = timemultiplier.find(last);
      if (unit == timemultiplier.end()) throw std::out_of_range(std::string("'") + last + "'");
      r.integrationperiod *= unit->second;
    } else {
      r.integrationperiod = -1;
    }
  }

  if (value.starts_with("Xa")) {
    // Only the last character counts, so the level is a single digit.
    r.referenceLevel = static_cast<int>(whole_number(std::string(1, value.back())));
  }

  if (int p = profile_of_item(value, 'F', profiles_number)) {
    const auto& name = lookup(maps.filternames(), value.substr(0, 2));
    r.filters[p] = name;
    const auto& type = context.deviceInfo.type;
    // On these types an F item sets the peak filter too. A J item for the same profile overwrites
    // it if it comes later in the list, so the order of items matters.
    if (type == "870" || type == "875" || type == "520") r.peakfilters[p] = name;
  }
  if (int p = profile_of_item(value, 'J', profiles_number)) {
    r.peakfilters[p] = lookup(maps.peakfilternames(), value.substr(0, 2));
  }
  if (int p = profile_of_item(value, 'C', profiles_number)) {
    r.detectors[p] = lookup(maps.detecorsnames(), value.substr(0, 2));
  }
}

// One item serves all profiles: "L1" with three profiles stores 1 for each of them.
void GeneralParser::LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const {
  if (!value.starts_with("L") || profiles_number < 1) return;
  const std::int64_t integration = whole_number(value.substr(1));
  for (int p = 1; p <= profiles_number; ++p) r.LEQIntegration[p] = integration;
}

// Here the item names its profile: "L1:2" stores 1 for profile 2 only.
void General415Parser::LEQDetector(int profiles_number, MeasurementGeneral& r, const std::string& value) const {
  if (int p = profile_of_item(value, 'L', profiles_number)) {
    r.LEQIntegration[p] = whole_number(std::string(1, value[1]));
  }
}

void General875Parser::fillSingleValue(const MeasurementContext& context, int profiles_number, MeasurementGeneral& r,
                                       const MeasurementMaps& maps, const TimeMultiplier& timemultiplier,
                                       const std::string& value) const {
  // Any other ending leaves the band entry unset. The item still goes through the common decoding
  // afterwards.
  if (value.starts_with("A")) {
    if (value.back() == '0') {
      r.other["band"] = "Full";
    } else if (value.back() == '1') {
      r.other["band"] = "Audio";
    }
  }
  GeneralParser::fillSingleValue(context, profiles_number, r, maps, timemultiplier, value);
}

}  // namespace quillon
