/*
 * Reads raw instrument data into a number, a list, a boolean or "N/A", and gives it out as JSON or
 * text. The constructor normalises the input once and keeps the result twice, as current and as
 * original. Later unit changes touch only the current pair, which is what get, lookup and text
 * show.
 */
#include "Measurement/Value.h"

#include <stdexcept>

#include "core/Numbers.h"

namespace quillon {

namespace {

// Numbers from instruments: blanks around them are fine, nothing else is.
constexpr NumberSyntax kInstrumentNumber{.allow_blanks = true, .allow_underscores = false, .allow_non_finite = false};

std::optional<double> read_number(const Json& raw) {
  if (raw.is_boolean()) return raw.get<bool>() ? 1.0 : 0.0;
  if (raw.is_number()) return raw.get<double>();
  if (raw.is_string()) return parse_double(raw.get_ref<const std::string&>(), kInstrumentNumber);
  return std::nullopt;
}

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return double_text(v.get<double>());
  if (v.is_number_integer()) return v.dump();
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += value_text(v[i]);
    }
    return out + "]";
  }
  if (v.is_null()) return "None";
  return v.dump();
}

}  // namespace

Json Value::read_value(const Json& raw) {
  if (raw.is_array()) {
    Json out = Json::array();
    for (const auto& element : raw) {
      auto number = read_number(element);
      // One unreadable element spoils the whole list: ["1.5", "x"] becomes the text "N/A", so
      // positions never shift in a partly read list.
      if (!number) return "N/A";
      out.push_back(*number);
    }
    return out;
  }
  // A lone boolean stays a boolean, while one inside a list becomes 1.0 or 0.0 through
  // read_number.
  if (raw.is_boolean()) return raw;
  auto number = read_number(raw);
  if (!number) return "N/A";
  return *number;
}

Json Value::read_text(std::string_view text) {
  const auto number = parse_double(text, kInstrumentNumber);
  return number ? Json(*number) : Json("N/A");
}

// The originals are copied from value_ and unit_, which works because those members are declared
// first in the class; reordering the declarations would copy unbuilt fields.
Value::Value(const Json& raw, std::string unit)
    : value_(read_value(raw)), unit_(std::move(unit)), originalValue_(value_), originalUnit_(unit_) {}

Json Value::get() const {
  Json out = Json::object();
  out["name"] = name_;
  out["value"] = value_;
  out["unit"] = unit_;
  return out;
}

Json Value::lookup(const Json& key) const {
  if (!key.is_string()) return nullptr;
  const auto& k = key.get_ref<const std::string&>();
  if (k == "name") return name_;
  if (k == "value") return value_;
  if (k == "unit") return unit_;
  return nullptr;
}

std::string Value::text() const { return name_ + value_text(value_) + unit_; }

Json Value::round_sig(const Json& x, int sig) { return quillon::round_sig(x, sig); }

// Value and unit play no part. Two results that are not measurement values, such as two spectrum
// bands, are equal only when they are the same object, even if their names match.
bool Value::equals(const Value& other) const noexcept {
  if (this == &other) return true;
  // A sound or vibration result on either side decides by name.
  if (is_measurement_value() || other.is_measurement_value()) return name_ == other.name_;
  return false;
}

const MeasurementValue::GeneralPtr& MeasurementValue::default_general() {
  static const GeneralPtr shared = std::make_shared<const MeasurementGeneral>();
  return shared;
}

// Returns a reference into the setup's map, or to a static empty string, so a missing profile
// never leaves the caller with a reference to a dead temporary.
const std::string& MeasurementValue::profile_entry(const std::map<int, std::string>& entries) const noexcept {
  static const std::string kNone;
  const auto it = entries.find(profile_);
  return it == entries.end() ? kNone : it->second;
}

// A null setup is replaced by the shared empty one, because filtr, detector and filtrpeak
// dereference general_ without a check.
MeasurementValue::MeasurementValue(const Json& raw, GeneralPtr general, int profile, std::string unit)
    : Value(raw, std::move(unit)),
      general_(general ? std::move(general) : default_general()),
      profile_(profile) {}

}  // namespace quillon
