#pragma once
// The record of one poll of one instrument: raw replies, context, header,
// and after parse() the decoded setup and the results per profile. Queries
// hand out copies of the values, so a caller that converts units never
// changes what the history and other callers read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/info/DeviceInfo.h"
#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/MeasurementType.h"
#include "Measurement/SpectrumParser.h"
#include "Measurement/Value.h"
#include "core/JsonText.h"
#include "core/Mutex.h"

namespace quillon {

// What was made for a device's last record that the next one, alike nearly
// always, shares instead of making again: its header and its decoded setup.
// One per device; its records are made on one thread at a time (the lock is
// for a thread that takes over from one that hung).
class RecordMemo {
 private:
  friend class Measurement;
  struct Header {
    std::string serial, name;
    bool disconnected = false, active = false;
    MeasurementType type = MeasurementType::SOUND;
    std::shared_ptr<const Json> header;
  };
  struct Setup {
    std::string type;
    std::string text;
    std::vector<std::int64_t> rolling;
    std::shared_ptr<const MeasurementGeneral> general;
  };
  Mutex mutex_;
  Header header_ QUILLON_GUARDED_BY(mutex_);
  Setup setup_ QUILLON_GUARDED_BY(mutex_);
};

// One reply map: header and added keys in order, then "results". An empty
// map has no keys at all.
struct MeasurementReply {
  Json fields = Json::object();
  std::optional<std::vector<ValuePtr>> results;

  bool empty() const { return fields.empty() && !results; }
  // The map with "results" as the values' {"name", "value", "unit"} maps.
  Json to_json() const;
};

// One column of a sample: a result or band as the history keeps it.
struct ValueColumn {
  std::string name;
  Json value;
  std::string unit;
  bool operator==(const ValueColumn&) const = default;
};

class Measurement {
 public:
  struct Args {
    std::optional<std::string> values = "";
    DeviceInfo deviceInfo{};
    std::optional<std::string> general = "";
    std::optional<std::string> averaged = "";
    // The spectrum's bands as the instrument sent them (SpectrumBands.h),
    // decoded here; their levels come before spectrumval's.
    std::string spectrumBands{};
    std::vector<double> spectrumval{};
    // Measurement function code: an integer, or text of one.
    Json spectrumtype = 0;
    std::string status = "";
    bool disconnected = false;
    std::vector<std::int64_t> rollingtimes{};
    MeasurementType measurementType = MeasurementType::SOUND;
    // The device's memo; none: the making thread's own.
    std::shared_ptr<RecordMemo> memo{};
    // When it was measured, in seconds since the epoch; none: now.
    std::optional<double> time{};
  };

  explicit Measurement(Args args);
  explicit Measurement(std::optional<std::string> values = "", DeviceInfo deviceInfo = DeviceInfo(),
                       std::optional<std::string> general = "", std::optional<std::string> averaged = "",
                       std::vector<double> spectrumval = {}, Json spectrumtype = 0, std::string status = "",
                       bool disconnected = false, std::vector<std::int64_t> rollingtimes = {},
                       MeasurementType measurementType = MeasurementType::SOUND);

  // Decodes the raw replies once; errors pass to the caller.
  Measurement& parse();
  // The first step of parse() alone: the setup reply, decoded on the thread
  // that read it, where the decoding is shared with that thread's last
  // record. The results wait for parse(), which another thread may run.
  Measurement& decode_setup();
  // decode_setup() has run and parse() has not.
  bool results_pending() const noexcept { return results_pending_; }

  // Queries: new maps with copies of the values.
  MeasurementReply get(const std::vector<std::string>& requestedlist = {}) const;
  MeasurementReply getaveraged(const std::vector<std::string>& requestedlist = {}) const;
  MeasurementReply get_spectrum(const Json& additional_header = Json::object()) const;
  // The spectrum's bands alone, without the reply around them; none when
  // the record has no spectrum.
  std::optional<std::vector<ValuePtr>> spectrum_results() const;
  // Where each band stands in spectrumvalues() (see SpectrumParser::layout),
  // with no value built; none when the record has no spectrum. Throws what
  // the spectrum parser throws.
  std::shared_ptr<const SpectrumLayout> spectrum_layout() const;
  std::vector<ValuePtr> getValues(const ProfileValues& values,
                                  const std::optional<std::vector<std::string>>& requestedlist = std::nullopt) const;
  MeasurementReply _get_common(const ProfileValues& values,
                               const std::optional<std::vector<std::string>>& requestedlist,
                               const Json& additional_header = Json::object()) const;
  // Unique by value equality (first met wins), sorted by name; the record's own objects.
  static std::vector<ValuePtr> _getUnique(const ProfileValues& values);
  // The same values, in the same order, as places in `values`.
  static std::vector<const ValuePtr*> unique_values(const ProfileValues& values);

  Json construct_header() const;

  // Sample for the history: results, averaged results and spectrum bands.
  std::vector<ValueColumn> result_columns() const;
  std::vector<ValueColumn> averaged_columns() const;
  // Throws what the spectrum parser throws.
  std::vector<ValueColumn> spectrum_columns() const;

  const Json& header() const noexcept { return *header_; }
  // The same header, shared with the records before it that carry one alike.
  const std::shared_ptr<const Json>& shared_header() const noexcept { return header_; }
  const MeasurementContext& context() const noexcept { return context_; }
  MeasurementType measurement_type() const noexcept { return context_.type; }
  const std::string& serial() const noexcept { return context_.deviceInfo.serial; }
  const std::string& device_type() const noexcept { return context_.deviceInfo.type; }
  double time() const noexcept { return context_.time; }
  bool disconnected() const noexcept { return disconnected_; }
  bool parsed() const noexcept { return general_values_ != nullptr && !results_pending_; }

  const std::optional<std::string>& strvalue() const noexcept { return strvalue_; }
  const std::optional<std::string>& strgeneral() const noexcept { return strgeneral_; }
  const std::optional<std::string>& straveraged() const noexcept { return straveraged_; }
  const std::optional<std::vector<std::int64_t>>& rt() const noexcept { return rt_; }
  const std::vector<float>& spectrumvalues() const noexcept { return spectrumvalues_; }
  const std::string& spectrumtype() const noexcept { return spectrumtype_; }
  std::shared_ptr<const MeasurementGeneral> general_values() const noexcept { return general_values_; }
  const ProfileValues& values() const noexcept { return values_; }
  const ProfileValues& avergaedvalues() const noexcept { return avergaedvalues_; }

  // The weather station fills its record's results itself, before handing it on.
  void set_values(ProfileValues values) { values_ = std::move(values); }

  bool operator==(const Measurement& other) const noexcept;
  std::size_t hash() const noexcept;
  // "Measurement done with: <type> : <serial> Value: <reply>at: <local time>";
  // empty (and an error logged) once the raw reply is gone.
  std::string text() const;
  // Local date and time "2024-03-05 14:07:09.250000" (no fraction when zero).
  static std::string local_time_text(double epochSeconds);
  // Name of a measurement function code; "unknown type" when not listed.
  static std::string spectrum_type_name(const Json& code);

 private:
  // The spectrum widened for its parser; none without a spectrum or setup.
  std::optional<std::vector<double>> spectrum_levels() const;
  // The decoded setup with the rolling times, shared with the memo's last
  // record when both are unchanged.
  std::shared_ptr<const MeasurementGeneral> decoded_setup() const;

  std::optional<std::string> strvalue_;
  std::optional<std::string> strgeneral_;
  MeasurementContext context_;
  std::vector<float> spectrumvalues_;
  std::string spectrumtype_;
  std::optional<std::string> straveraged_;
  bool disconnected_ = false;
  ProfileValues values_;
  ProfileValues avergaedvalues_;
  std::shared_ptr<const Json> header_;
  std::optional<std::vector<std::int64_t>> rt_;
  std::shared_ptr<const MeasurementGeneral> general_values_;
  bool results_pending_ = false;
  // Until parse(): where the decoded setup is shared from.
  std::shared_ptr<RecordMemo> memo_;
};

using MeasurementPtr = std::shared_ptr<const Measurement>;

}  // namespace quillon

template <>
struct std::hash<quillon::Measurement> {
  std::size_t operator()(const quillon::Measurement& m) const noexcept { return m.hash(); }
};
