/*
 * Turns one device reply into a record and serves its values as JSON replies or columns. The
 * constructor keeps the raw texts, fills the spectrum list and picks up a header shared through
 * the memo. Next, parse() decodes the setup text and then the two result texts against that setup;
 * decode_setup() can do the first step earlier and leave the rest to a later parse(). The getters
 * read the parsed values, with repeats removed and in name order. Header and decoded setup are
 * immutable objects that successive records share, guarded by the memo's lock.
 */
#include "Measurement/Measurement.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>

#include "Measurement/GeneralParser.h"
#include "Measurement/SpectrumBands.h"
#include "Measurement/SpectrumParser.h"
#include "core/Constants.h"
#include "core/KeyedHash.h"
#include "core/Logger.h"
#include "core/Numbers.h"

namespace quillon {

namespace {

// Reads an integer from whichever JSON type the code arrived in and throws when there is none;
// spectrum_type_name() catches that. Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives
// -2.
std::int64_t spectrum_code(const Json& code) {
  if (code.is_boolean()) return code.get<bool>() ? 1 : 0;
  if (code.is_number_integer()) return code.get<std::int64_t>();
  if (code.is_number_float()) {
    const double d = code.get<double>();
    // Infinities, NaN and values near the 64-bit limit are refused first, because casting them to
    // an integer would be undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::invalid_argument("cannot convert float to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (code.is_string()) {
    if (auto v = parse_int(code.get_ref<const std::string&>())) return *v;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + code.get<std::string>() + "'");
  }
  throw std::invalid_argument("int() argument must be a string or a number");
}

// Dereferences each entry unchecked; the lists from getValues() hold no nulls, as unique_values()
// skips them.
std::vector<ValueColumn> columns(const std::vector<ValuePtr>& values) {
  std::vector<ValueColumn> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back({v->name(), v->value(), v->unit()});
  return out;
}

}  // namespace

// Absent results leave the "results" key out, while an empty list gives an empty array, so a
// reader can tell the two apart.
Json MeasurementReply::to_json() const {
  Json out = fields;
  if (results) {
    Json list = Json::array();
    for (const auto& v : *results) list.push_back(v->get());
    out["results"] = std::move(list);
  }
  return out;
}

std::string Measurement::spectrum_type_name(const Json& code) {
  // Null, zero and empty text count as "no type given" and return without an error being logged.
  if (code.is_null() || (code.is_number() && code == 0) || (code.is_string() && code.get_ref<const std::string&>().empty())) {
    return "unknown type";
  }
  try {
    const std::int64_t number = spectrum_code(code);
    // Checked before the narrowing to int, which would otherwise turn 4294967297 into 1 and look
    // up the wrong name.
    if (number < INT_MIN || number > INT_MAX) return "unknown type";
    return constants().spectrum_type_name(static_cast<int>(number)).value_or("unknown type");
  } catch (const std::exception& e) {
    // A code that cannot be read is logged and becomes "unknown type", so it does not stop the
    // constructor from making the record.
    logger().error("Error spectrumtype", code.is_string() ? code.get<std::string>() : code.dump());
    logger().error(e.what());
    return "unknown type";
  }
}

namespace {

// The memo of a thread that makes records with none of their device's.
RecordMemo& thread_memo() {
  // One memo per thread needs no owner, but it holds a single header and setup: records of
  // different instruments made in turn on one thread replace each other's entry.
  thread_local RecordMemo memo;
  return memo;
}

}  // namespace

Measurement::Measurement(Args a)
    : strvalue_(std::move(a.values)),
      strgeneral_(std::move(a.general)),
      context_(std::move(a.deviceInfo), a.status == "1", a.time, a.measurementType),
      spectrumtype_(spectrum_type_name(a.spectrumtype)),
      straveraged_(std::move(a.averaged)),
      disconnected_(a.disconnected),
      rt_(std::move(a.rollingtimes)),
      memo_(std::move(a.memo)) {
  spectrumvalues_.reserve(a.spectrumBands.size() / 2 + a.spectrumval.size());
  // Band levels go in first and the plain numbers after them. The order matters, since
  // spectrum_layout() and get_spectrum() read the last entries of the joined list as special
  // values.
  append_spectrum_levels(a.spectrumBands, spectrumvalues_);
  for (double v : a.spectrumval) spectrumvalues_.push_back(static_cast<float>(v));
  // A device makes one record a second with the header of the one before:
  // that header is shared instead of built again.
  RecordMemo& memo = memo_ ? *memo_ : thread_memo();
  // Held to the end of the constructor, so comparing, replacing and taking the header act on the
  // same entry even when records sharing a memo are made on several threads.
  MutexLock lock(memo.mutex_);
  auto& last = memo.header_;
  const auto& device = context_.deviceInfo;
  // These five comparisons cover every input of construct_header(). A field added there must be
  // compared here too, or records would carry a stale header.
  if (!last.header || last.serial != device.serial || last.name != device.name ||
      last.disconnected != disconnected_ || last.active != context_.Active || last.type != context_.type) {
    last = RecordMemo::Header{device.serial, device.name, disconnected_, context_.Active, context_.type,
                              std::make_shared<const Json>(construct_header())};
  }
  header_ = last.header;
}

// Delegates to the Args constructor; the time, the band text and the memo are not passed and keep
// the defaults of Args.
Measurement::Measurement(std::optional<std::string> values, DeviceInfo deviceInfo, std::optional<std::string> general,
                         std::optional<std::string> averaged, std::vector<double> spectrumval, Json spectrumtype,
                         std::string status, bool disconnected, std::vector<std::int64_t> rollingtimes,
                         MeasurementType measurementType)
    : Measurement(Args{.values = std::move(values),
                       .deviceInfo = std::move(deviceInfo),
                       .general = std::move(general),
                       .averaged = std::move(averaged),
                       .spectrumval = std::move(spectrumval),
                       .spectrumtype = std::move(spectrumtype),
                       .status = std::move(status),
                       .disconnected = disconnected,
                       .rollingtimes = std::move(rollingtimes),
                       .measurementType = measurementType}) {}

Json Measurement::construct_header() const {
  Json h = Json::object();
  h["serial"] = context_.deviceInfo.serial;
  h["type"] = context_.deviceInfo.name;
  h["status"] = disconnected_ ? "disconnected" : "ok";
  h["measurement"] = context_.Active ? "start" : "stop";
  h["measurementMode"] = std::string(measurement_type_text(context_.type));
  return h;
}

std::shared_ptr<const MeasurementGeneral> Measurement::decoded_setup() const {
  // An instrument sends the same setup every second. A setup that decoded
  // without a failed item is kept in the memo and shared while model, text
  // and rolling times stay the same; a failing one is decoded every time, so
  // each failure is still counted.
  RecordMemo& memo = memo_ ? *memo_ : thread_memo();
  MutexLock lock(memo.mutex_);
  auto& last = memo.setup_;
  const auto& type = context_.deviceInfo.type;
  // Gives the reference below something lasting to bind to without a copy; missing rolling times
  // thus compare equal to an empty list.
  static const std::vector<std::int64_t> kNoRollingTimes;
  const std::vector<std::int64_t>& rolling = rt_ ? *rt_ : kNoRollingTimes;
  if (last.general && strgeneral_ && last.type == type && last.text == *strgeneral_ && last.rolling == rolling)
    return last.general;
  General415Parser rz415;
  General875Parser rz875;
  const GeneralParser* decoder = type == "415" ? &rz415 : type == "875" ? static_cast<const GeneralParser*>(&rz875)
                                                                        : nullptr;
  // The count is per thread, so failures in decodes running elsewhere do not disturb the
  // comparison. With 7 before and 7 after, the setup is kept; with 7 and 9, the memo entry is
  // cleared.
  const auto failures = GeneralParser::failures_on_this_thread();
  auto general = std::make_shared<MeasurementGeneral>(MeasurementParser().parseGeneral(strgeneral_, context_, decoder));
  // Set before the setup is stored and returned: from then on other records may share it, so it
  // must not change.
  general->rollingtimes = rolling;
  if (GeneralParser::failures_on_this_thread() == failures) last = RecordMemo::Setup{type, *strgeneral_, rolling, general};
  else last = RecordMemo::Setup{};
  return general;
}

// Fixes the setup now and leaves the result texts untouched; until parse() runs, the value lists
// are still unfilled.
Measurement& Measurement::decode_setup() {
  general_values_ = decoded_setup();
  results_pending_ = true;
  return *this;
}

// Uses the setup from decode_setup() when one is waiting, otherwise decodes it here. It is a
// one-time step, because it releases the texts it reads.
Measurement& Measurement::parse() {
  const auto general = results_pending_ ? general_values_ : decoded_setup();
  general_values_ = general;
  results_pending_ = false;
  // The record's values live and go together, in one block; the items of
  // its replies (one per comma) size the block the first time.
  const auto items = [](const std::optional<std::string>& text) -> std::size_t {
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), ',')) + 1 : 0;
  };
  // A named object, so that the scope spans both parse calls below.
  const ValueBlock::Scope block(items(strvalue_) + items(straveraged_));
  values_ = MeasurementParser().parse_measurement(strvalue_, general, context_);
  avergaedvalues_ = MeasurementParser().parse_measurement(straveraged_, general, context_);
  strvalue_.reset();
  strgeneral_.reset();
  straveraged_.reset();
  rt_.reset();
  memo_.reset();
  return *this;
}

// The result points into `values` and is valid only while that stays unchanged. Null entries are
// skipped and the first of equal values is kept: B, A, B with equal Bs sorts to A, B, B and yields
// A, B.
std::vector<const ValuePtr*> Measurement::unique_values(const ProfileValues& values) {
  std::size_t count = 0;
  for (const auto& [profile, list] : values) count += list.size();
  std::vector<const ValuePtr*> all;
  all.reserve(count);
  for (const auto& [profile, list] : values)
    for (const auto& v : list)
      if (v) all.push_back(&v);
  // Sorted by name first (each name's values in the order they came), so a
  // repeat is found among the values of its own name only. A record's few
  // values sort in place; only a long list takes the general sort.
  const auto by_name = [](const ValuePtr* a, const ValuePtr* b) { return (*a)->name() < (*b)->name(); };
  constexpr std::size_t kSortedInPlace = 32;
  if (all.size() <= kSortedInPlace) {
    // Swaps only when a name is strictly smaller, so values of one name keep their arrival order,
    // as in the stable sort of the other branch.
    for (std::size_t i = 1; i < all.size(); ++i)
      for (std::size_t j = i; j > 0 && by_name(all[j], all[j - 1]); --j) std::swap(all[j], all[j - 1]);
  } else {
    std::stable_sort(all.begin(), all.end(), by_name);
  }
  std::vector<const ValuePtr*> taken;
  taken.reserve(all.size());
  for (const ValuePtr* v : all) {
    // Equal values share their name, and the taken ones of v's name are the last taken.
    bool seen = false;
    // Walks back from the newest taken value and stops at the first different name, which is
    // correct only because the list is grouped by name.
    for (auto it = taken.rbegin(); it != taken.rend() && (**it)->name() == (*v)->name() && !seen; ++it)
      seen = (**it)->equals(**v);
    if (!seen) taken.push_back(v);
  }
  return taken;
}

std::vector<ValuePtr> Measurement::_getUnique(const ProfileValues& values) {
  std::vector<ValuePtr> out;
  const auto unique = unique_values(values);
  out.reserve(unique.size());
  for (const ValuePtr* v : unique) out.push_back(*v);
  return out;
}

// No list, or an empty one, means all values. Requested names that do not occur are ignored, and
// the result follows name order, not the order of the request. Callers receive clones, not the
// record's own objects.
std::vector<ValuePtr> Measurement::getValues(const ProfileValues& values,
                                             const std::optional<std::vector<std::string>>& requestedlist) const {
  std::vector<ValuePtr> out;
  const bool all = !requestedlist || requestedlist->empty();
  for (const auto& v : _getUnique(values)) {
    if (all || std::find(requestedlist->begin(), requestedlist->end(), v->name()) != requestedlist->end()) {
      out.push_back(v->clone());
    }
  }
  return out;
}

MeasurementReply Measurement::_get_common(const ProfileValues& values,
                                          const std::optional<std::vector<std::string>>& requestedlist,
                                          const Json& additional_header) const {
  MeasurementReply reply;
  // Copies the shared header, so the keys added next stay in this reply; an additional key
  // replaces a header key of the same name.
  reply.fields = *header_;
  if (additional_header.is_object()) {
    for (const auto& [key, value] : additional_header.items()) reply.fields[key] = value;
  }
  reply.results = getValues(values, requestedlist);
  return reply;
}

MeasurementReply Measurement::get(const std::vector<std::string>& requestedlist) const {
  return _get_common(values_, requestedlist);
}

MeasurementReply Measurement::getaveraged(const std::vector<std::string>& requestedlist) const {
  // Without a decoded setup there is no integration period to report, so the reply is a default
  // one without even the header.
  if (!general_values_) return {};
  Json extra = Json::object();
  extra["integration period"] = general_values_->strintegrationperiod;
  return _get_common(avergaedvalues_, requestedlist, extra);
}

MeasurementReply Measurement::get_spectrum(const Json& additional_header) const {
  if (!general_values_ || spectrumvalues_.empty()) return {};
  MeasurementReply reply;
  reply.fields = *header_;
  if (additional_header.is_object()) {
    for (const auto& [key, value] : additional_header.items()) reply.fields[key] = value;
  }
  // Written after the additional header, so this value wins over a key of the same name passed by
  // the caller.
  reply.fields["resultType"] = spectrumtype_;
  const auto& type = context_.deviceInfo.type;
  switch (context_.type) {
    case MeasurementType::SOUND: reply.fields["resultLabel"] = general_values_->spectrumFilter; break;
    case MeasurementType::VIBRATION:
      // The last stored number is a flag here: models 740 and 745 give "FFT" when it is exactly 1,
      // and any other case gives "RMS".
      reply.fields["resultLabel"] = (type == "740" || type == "745") && spectrumvalues_.back() == 1.0f ? "FFT" : "RMS";
      break;
    case MeasurementType::METEO: break;
  }
  reply.results = spectrum_results();
  return reply;
}

// The list includes the two trailing values. Levels are stored as float, so an input of 0.1 comes
// back as about 0.1000000015.
std::optional<std::vector<double>> Measurement::spectrum_levels() const {
  if (!general_values_ || spectrumvalues_.empty()) return std::nullopt;
  return std::vector<double>(spectrumvalues_.begin(), spectrumvalues_.end());
}

std::shared_ptr<const SpectrumLayout> Measurement::spectrum_layout() const {
  if (!general_values_ || spectrumvalues_.empty()) return nullptr;
  // Must precede the subtraction, which is unsigned and would wrap for a single entry. With 38
  // entries n is 36, and entries 36 and 37 are the trailing values.
  if (spectrumvalues_.size() < 2) throw std::out_of_range("spectrum without its two trailing values");
  const std::size_t n = spectrumvalues_.size() - 2;
  return SpectrumParser::layout(n, spectrumvalues_[n], spectrumvalues_.back() != 0.0f, context_.deviceInfo.type,
                                context_.type == MeasurementType::VIBRATION, spectrumtype_, general_values_);
}

std::optional<std::vector<ValuePtr>> Measurement::spectrum_results() const {
  const auto levels = spectrum_levels();
  if (!levels) return std::nullopt;
  return SpectrumParser::parse(levels, context_.deviceInfo.type, context_.type == MeasurementType::VIBRATION,
                               spectrumtype_, general_values_);
}

std::vector<ValueColumn> Measurement::result_columns() const { return columns(getValues(values_)); }
std::vector<ValueColumn> Measurement::averaged_columns() const { return columns(getValues(avergaedvalues_)); }

std::vector<ValueColumn> Measurement::spectrum_columns() const {
  auto reply = get_spectrum();
  return reply.results ? columns(*reply.results) : std::vector<ValueColumn>{};
}

bool Measurement::operator==(const Measurement& other) const noexcept {
  return strvalue_ == other.strvalue_ && serial() == other.serial() && time() == other.time();
}

// Combines the same three fields operator== compares, so equal records hash alike. Since parse()
// releases the value text, a record's hash can differ before and after it.
std::size_t Measurement::hash() const noexcept {
  std::size_t h = KeyedStringHash{}(strvalue_ ? *strvalue_ : std::string("\x01none"));
  h ^= KeyedStringHash{}(serial()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<double>{}(time()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string Measurement::local_time_text(double epochSeconds) {
  double whole = std::floor(epochSeconds);
  long long micros = std::llround((epochSeconds - whole) * 1e6);
  // Rounding can reach a full second: 12.9999996 gives 1000000 microseconds, which is carried to
  // 13 with no fraction. Because of the floor, -0.25 becomes second -1 plus 750000.
  if (micros >= 1000000) {
    whole += 1;
    micros -= 1000000;
  }
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, len);
  if (micros != 0) {
    char frac[32];
    // Padded to six digits, so 50000 microseconds print as .050000 and not as .50000.
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  return out;
}

// Needs the value text, so it describes a record only before parse() has released it; without it,
// an error is logged and the result is empty.
std::string Measurement::text() const {
  if (!strvalue_) {
    logger().error("can only concatenate str (not \"NoneType\") to str");
    return "";
  }
  return "Measurement done with: " + device_type() + " : " + serial() + " Value: " + *strvalue_ + "at: " +
         local_time_text(time());
}

}  // namespace quillon
