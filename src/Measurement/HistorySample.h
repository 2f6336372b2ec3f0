#pragma once
// What the history keeps of one record: the numbers and labels the ring
// stores, not the record itself. Rows in buffer.db hold exactly this, so a
// replayed row and a live record take the same road into the ring.
#include <memory>
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "Measurement/SpectrumLayout.h"
#include "core/JsonText.h"

namespace quillon {

struct HistoryValue {
  std::string name;
  // A number, a text, null, or a list of axis components.
  Json value;
  // The unit the value was read in.
  std::string unit;
};

// A record's header as the history takes it: shared, not copied, by the
// seconds that carry the same one. Reads as the JSON object it holds.
class SharedHeader {
 public:
  SharedHeader() : json_(empty()) {}
  SharedHeader(Json json) : json_(std::make_shared<const Json>(std::move(json))) {}
  explicit SharedHeader(std::shared_ptr<const Json> json) : json_(json ? std::move(json) : empty()) {}

  const Json& operator*() const noexcept { return *json_; }
  const Json* operator->() const noexcept { return json_.get(); }
  operator const Json&() const noexcept { return *json_; }
  // One header object behind both, so alike without a look inside.
  bool same_object(const SharedHeader& other) const noexcept { return json_ == other.json_; }
  friend bool operator==(const SharedHeader& a, const SharedHeader& b) {
    return a.same_object(b) || *a.json_ == *b.json_;
  }

 private:
  static const std::shared_ptr<const Json>& empty() {
    static const std::shared_ptr<const Json> object = std::make_shared<const Json>(Json::object());
    return object;
  }
  std::shared_ptr<const Json> json_;
};

// A live record's spectrum as it was read: its levels and where each band
// stands in them, instead of one named value per band. Each band reads as a
// value named by its label, in "dB": a number, or a list of its levels (one
// per axis) where the band has axes or the record is a vibration record.
struct HistorySpectrum {
  std::shared_ptr<const SpectrumLayout> layout;
  std::vector<float> levels;
  bool lists = false;

  bool empty() const { return !layout || layout->empty(); }
  bool is_list(const SpectrumBand& band) const { return band.axes || lists; }
  // One level, or three for a band with axes.
  static int level_count(const SpectrumBand& band) { return band.axes ? 3 : 1; }
  double level(const SpectrumBand& band, int axis) const {
    return levels[static_cast<std::size_t>(band.at[static_cast<std::size_t>(axis)])];
  }
};

struct HistorySample {
  SharedHeader header;
  MeasurementType measurement_type = MeasurementType::SOUND;
  std::string device_type;
  std::vector<HistoryValue> results;
  std::vector<HistoryValue> averaged;
  // A replayed row's bands, or a sample's built by hand.
  std::vector<HistoryValue> spectrum;
  // A live record's bands; counted only while `spectrum` is empty.
  HistorySpectrum bands;
};

// The unit of every spectrum band.
inline const std::string& band_unit() {
  static const std::string unit = "dB";
  return unit;
}

}  // namespace quillon
