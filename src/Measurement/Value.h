#pragma once
// A named result: a number (or list of numbers, or a boolean, or the text
// "N/A" when the instrument's text did not read), its unit and its name.
// The value and unit as built are kept beside the current ones so a unit
// conversion can always be undone. Build values with make_value<T>(...):
// the name is computed by the class's rule as the last step.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/ValueBlock.h"
#include "core/JsonText.h"
#include "core/KeyedHash.h"

namespace quillon {

class Value {
 public:
  virtual ~Value() = default;

  const std::string& name() const noexcept { return name_; }
  const Json& value() const noexcept { return value_; }
  const std::string& unit() const noexcept { return unit_; }
  const Json& originalValue() const noexcept { return originalValue_; }
  const std::string& originalUnit() const noexcept { return originalUnit_; }

  // Current value and unit; only the unit conversion writes them.
  void set_value(Json v) { value_ = std::move(v); }
  void set_unit(std::string u) { unit_ = std::move(u); }

  // {"name", "value", "unit"} with the current fields.
  Json get() const;
  // The field named "name", "value" or "unit"; null for any other key.
  Json lookup(const Json& key) const;
  // Name, value and unit written one after the other ("LAeq45.3dB").
  std::string text() const;

  // Rounds the fraction of `x` to `sig` significant digits; a whole `x`
  // gives an integer. Throws std::domain_error for anything not a finite number.
  static Json round_sig(const Json& x, int sig = 2);

  // Sound and vibration results compare by name.
  virtual bool is_measurement_value() const noexcept { return false; }
  bool equals(const Value& other) const noexcept;
  bool operator==(const Value& other) const noexcept { return equals(other); }
  bool operator==(std::string_view text) const noexcept { return name_ == text; }
  std::size_t hash() const noexcept { return KeyedStringHash{}(name_); }

  // An independent copy of the same class.
  virtual std::shared_ptr<Value> clone() const = 0;
  // The class's own name ("Leq", "RMS", "SpectrumValue", ...).
  virtual std::string_view class_name() const noexcept = 0;

  // Reads the value: see the file comment. Blanks around a number are fine.
  static Json read_value(const Json& raw);
  // read_value of the text as a JSON string, without making that string.
  static Json read_text(std::string_view text);

 public:
  // Abstract: only classes with a name rule are built.
  explicit Value(const Json& raw = Json("?"), std::string unit = "dB");

 protected:
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;

  // The class's name rule; none leaves the name as it stands.
  virtual std::optional<std::string> construct_name() const = 0;
  void set_name(std::string n) { name_ = std::move(n); }

 private:
  template <class T, class... A>
  friend std::shared_ptr<T> make_value(A&&... args);
  void finish() {
    if (auto n = construct_name()) name_ = std::move(*n);
  }

  std::string name_;
  Json value_;
  std::string unit_;
  Json originalValue_;
  std::string originalUnit_;
};

using ValuePtr = std::shared_ptr<Value>;

// Builds a value, in the block of a ValueBlock::Scope when one is open on
// this thread, and then names it by its class's rule.
template <class T, class... A>
std::shared_ptr<T> make_value(A&&... args) {
  const std::shared_ptr<ValueBlock>* block = ValueBlock::current();
  auto v = block ? std::allocate_shared<T>(ValueBlockAllocator<T>(*block), std::forward<A>(args)...)
                 : std::make_shared<T>(std::forward<A>(args)...);
  static_cast<Value&>(*v).finish();
  return v;
}

// Adds clone() and class_name() to a concrete value class D built on B.
template <class D, class B>
class ValueClass : public B {
 public:
  using B::B;
  std::shared_ptr<Value> clone() const override { return std::make_shared<D>(static_cast<const D&>(*this)); }
  std::string_view class_name() const noexcept override { return D::kClassName; }
};

// Base of every sound and vibration result of one profile.
class MeasurementValue : public Value {
 public:
  using GeneralPtr = std::shared_ptr<const MeasurementGeneral>;

  const GeneralPtr& general() const noexcept { return general_; }
  // The profile's entries in the setup, read where they stand: a record
  // makes dozens of values a second, and each is smaller without copies.
  const std::string& filtr() const noexcept { return profile_entry(general_->filters); }
  const std::string& detector() const noexcept { return profile_entry(general_->detectors); }
  const std::string& filtrpeak() const noexcept { return profile_entry(general_->peakfilters); }
  int profile() const noexcept { return profile_; }

  bool is_measurement_value() const noexcept override { return true; }

  // The shared empty setup of values built without one.
  static const GeneralPtr& default_general();

 public:
  explicit MeasurementValue(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1,
                            std::string unit = "dB");

 private:
  // This profile's entry of a setup map; empty when it has none.
  const std::string& profile_entry(const std::map<int, std::string>& entries) const noexcept;

  GeneralPtr general_;
  int profile_ = -1;
};

}  // namespace quillon

template <>
struct std::hash<quillon::Value> {
  std::size_t operator()(const quillon::Value& v) const noexcept { return v.hash(); }
};
