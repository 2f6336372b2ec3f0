/*
 * Turns a history sample into the bytes of one database row and back. Encoding passes over the
 * fields twice: the size functions add up the exact length, then Writer fills a string of that
 * length through a bare pointer. Decoding picks the length format from the version byte, and
 * Reader then takes the fields in the order they were written. A layout change has to reach the
 * size functions, Writer and the read functions together, or Writer can run past its string.
 */
#include "Measurement/HistoryRow.h"

#include <cstdint>
#include <cstring>

namespace quillon {
namespace {

// Version 1 rows (from earlier builds) have four-byte lengths and every
// band as a named value; version 2 rows, the ones written now, have
// variable-length lengths and a live record's bands as their levels.
constexpr std::uint8_t kFixedLengthsVersion = 1;
constexpr std::uint8_t kSampleVersion = 2;
// Matches neither version byte, so no encoded sample can begin like the gap marker.
constexpr std::uint8_t kGapByte = 0;
// Axis components are one level deep; a deeper list in a row means damage.
constexpr int kMaxListDepth = 2;
enum : std::uint8_t { kNull = 0, kNumber = 1, kText = 2, kList = 3 };
// How a version 2 row holds its spectrum.
enum : std::uint8_t { kNamedBands = 0, kBandLevels = 1 };

// Seven bits a byte, least significant first; the top bit says more follow.
std::size_t length_size(std::size_t n) {
  // Example: 300 shifts down to 2 after one step, so it takes two bytes; 0 still takes one.
  std::size_t size = 1;
  for (; n >= 0x80; n >>= 7) ++size;
  return size;
}

std::size_t text_size(std::string_view s) { return length_size(s.size()) + s.size(); }

// The row is measured first and then written in place: one allocation and
// no per-field growth checks.
std::size_t value_size(const Json& v, int depth) {
  if (v.is_number() || v.is_boolean()) return 1 + 8;
  if (v.is_string()) return 1 + text_size(v.get_ref<const std::string&>());
  // Depth starts at 0, so a list inside a list is kept, while a list inside that one is stored as
  // null.
  if (v.is_array() && depth < kMaxListDepth) {
    std::size_t size = 1 + length_size(v.size());
    for (const auto& item : v) size += value_size(item, depth + 1);
    return size;
  }
  // Just the kind byte, to match the bare kNull that Writer puts for the same values.
  return 1;
}

std::size_t values_size(const std::vector<HistoryValue>& values) {
  std::size_t size = length_size(values.size());
  for (const auto& v : values) size += text_size(v.name) + text_size(v.unit) + value_size(v.value, 0);
  return size;
}

// A live record's bands: each its label, its number of levels (0 for a
// band that is one number rather than a list) and the levels as read.
std::size_t bands_size(const HistorySpectrum& bands) {
  std::size_t size = length_size(bands.layout->size()) + text_size(band_unit());
  for (const auto& band : *bands.layout) {
    // A band that is a bare number still has one level to store; the 1 added below is the level
    // count byte.
    const std::size_t levels = bands.is_list(band) ? HistorySpectrum::level_count(band) : 1;
    size += text_size(band.label) + 1 + 4 * levels;
  }
  return size;
}

// Little-endian whatever the machine.
class Writer {
 public:
  // Knows no end and checks no bounds: the buffer must have the size measured for exactly these
  // fields.
  explicit Writer(char* at) : at_(at) {}
  void byte(std::uint8_t b) { *at_++ = static_cast<char>(b); }
  void length(std::size_t n) {
    // Example: 300 becomes 0xAC 0x02, the low seven bits 0x2C with the top bit set, then the
    // remaining 2.
    for (; n >= 0x80; n >>= 7) byte(static_cast<std::uint8_t>((n & 0x7f) | 0x80));
    byte(static_cast<std::uint8_t>(n));
  }
  void f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    for (int i = 0; i < 4; ++i) *at_++ = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  void f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i) *at_++ = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  void text(std::string_view s) {
    length(s.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void value(const Json& v, int depth) {
    // Integers become doubles too, so those beyond 2^53 may be rounded.
    if (v.is_number()) {
      byte(kNumber);
      f64(v.get<double>());
    } else if (v.is_boolean()) {
      byte(kNumber);
      f64(v.get<bool>() ? 1.0 : 0.0);
    } else if (v.is_string()) {
      byte(kText);
      text(v.get_ref<const std::string&>());
    } else if (v.is_array() && depth < kMaxListDepth) {
      byte(kList);
      length(v.size());
      for (const auto& item : v) value(item, depth + 1);
    } else {
      // Objects and anything else the ring cannot store read as no value.
      byte(kNull);
    }
  }
  void values(const std::vector<HistoryValue>& list) {
    length(list.size());
    for (const auto& v : list) {
      text(v.name);
      text(v.unit);
      value(v.value, 0);
    }
  }
  void bands(const HistorySpectrum& spectrum) {
    length(spectrum.layout->size());
    text(band_unit());
    for (const auto& band : *spectrum.layout) {
      text(band.label);
      const bool list = spectrum.is_list(band);
      const int levels = list ? HistorySpectrum::level_count(band) : 1;
      // 0 marks a bare number, which lets decoding tell it from a list of one level, written as 1.
      byte(static_cast<std::uint8_t>(list ? levels : 0));
      // The levels were read as single precision: four bytes keep them exactly.
      for (int axis = 0; axis < levels; ++axis) f32(static_cast<float>(spectrum.level(band, axis)));
    }
  }

 private:
  char* at_;
};

class Reader {
 public:
  Reader(std::string_view data, bool fixed_lengths) : data_(data), fixed_lengths_(fixed_lengths) {}

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::uint32_t length() {
    if (fixed_lengths_) {
      need(4);
      std::uint32_t v = 0;
      // The cast to an unsigned byte keeps a negative char from sign-extending over the higher
      // bits.
      for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
      pos_ += 4;
      return v;
    }
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      // Shifts 0 to 28 allow five bytes, or 35 bits, so v cannot overflow its 64 bits; the 32-bit
      // limit is checked after the loop.
      if (shift > 28) throw HistoryRowError("row length is too long");
      const std::uint8_t b = byte();
      v |= std::uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    if (v > 0xffffffffu) throw HistoryRowError("row length is too long");
    return static_cast<std::uint32_t>(v);
  }
  float f32() {
    need(4);
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  double f64() {
    need(8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 8;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  std::string text() {
    std::uint32_t n = length();
    // Needed before substr, which would quietly return a shorter string when a damaged length runs
    // past the end.
    need(n);
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A count can never exceed the bytes left: each item takes at least one.
  std::uint32_t count() {
    std::uint32_t n = length();
    if (n > data_.size() - pos_) throw HistoryRowError("row item count exceeds its size");
    return n;
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  void need(std::size_t n) const {
    // pos_ stays within the data, so this subtraction cannot wrap, whereas pos_ + n could where
    // size_t has 32 bits.
    if (data_.size() - pos_ < n) throw HistoryRowError("row is truncated");
  }
  std::string_view data_;
  bool fixed_lengths_;
  std::size_t pos_ = 0;
};

Json read_value(Reader& in, int depth) {
  switch (in.byte()) {
    case kNull: return nullptr;
    case kNumber: return in.f64();
    case kText: return in.text();
    case kList: {
      // Accepts the same two levels that Writer produces, and keeps a damaged row from driving the
      // recursion deeper.
      if (depth >= kMaxListDepth) throw HistoryRowError("row lists nest too deep");
      Json list = Json::array();
      std::uint32_t n = in.count();
      for (std::uint32_t i = 0; i < n; ++i) list.push_back(read_value(in, depth + 1));
      return list;
    }
    default: throw HistoryRowError("unknown value kind in row");
  }
}

std::vector<HistoryValue> read_values(Reader& in) {
  std::vector<HistoryValue> values;
  std::uint32_t n = in.count();
  values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    HistoryValue v;
    v.name = in.text();
    v.unit = in.text();
    v.value = read_value(in, 0);
    values.push_back(std::move(v));
  }
  return values;
}

// The bands as the named values they stand for.
std::vector<HistoryValue> read_band_levels(Reader& in) {
  std::vector<HistoryValue> values;
  const std::uint32_t n = in.count();
  const std::string unit = in.text();
  values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    HistoryValue v;
    v.name = in.text();
    v.unit = unit;
    const std::uint8_t levels = in.byte();
    // Writer puts 0, 1 or 3 here; 2 is accepted on reading although no band is written with it.
    if (levels > 3) throw HistoryRowError("row band has more than three levels");
    if (levels == 0) {
      v.value = static_cast<double>(in.f32());
    } else {
      v.value = Json::array();
      for (std::uint8_t axis = 0; axis < levels; ++axis) v.value.push_back(static_cast<double>(in.f32()));
    }
    values.push_back(std::move(v));
  }
  return values;
}

}  // namespace

const std::string& history_gap_marker() {
  // Built from single characters because a plain string literal that starts with a zero byte would
  // read as empty.
  static const std::string marker{static_cast<char>(kGapByte), 'g', 'a', 'p'};
  return marker;
}

std::string history_header_text(const Json& header) {
  // Invalid UTF-8 is replaced rather than left to the default handler, which would throw and cost
  // the sample its row.
  return header.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_history_sample(const HistorySample& sample) {
  return encode_history_sample(sample, history_header_text(*sample.header));
}

// The text is stored as given and not compared with sample.header, so the caller must pass the
// text of that same header.
std::string encode_history_sample(const HistorySample& sample, std::string_view header_text) {
  const std::string_view type = measurement_type_text(sample.measurement_type);
  // Named values win when both forms are filled, the same choice spectrum_values() makes.
  const bool live_bands = sample.spectrum.empty() && !sample.bands.empty();
  // The terms follow the put calls below; the first 1 is the version byte, the second the spectrum
  // form byte.
  const std::size_t size = 1 + text_size(header_text) + text_size(type) + text_size(sample.device_type) +
                           values_size(sample.results) + values_size(sample.averaged) + 1 +
                           (live_bands ? bands_size(sample.bands) : values_size(sample.spectrum));
  std::string out(size, '\0');
  Writer put(out.data());
  put.byte(kSampleVersion);
  put.text(header_text);
  put.text(type);
  put.text(sample.device_type);
  put.values(sample.results);
  put.values(sample.averaged);
  if (live_bands) {
    put.byte(kBandLevels);
    put.bands(sample.bands);
  } else {
    put.byte(kNamedBands);
    put.values(sample.spectrum);
  }
  return out;
}

std::optional<HistorySample> decode_history_row(std::string_view blob) {
  // Compared as a whole: a row that shares just the marker's first byte goes on to the unknown
  // version error.
  if (blob == history_gap_marker()) return std::nullopt;
  if (blob.empty()) throw HistoryRowError("empty row");
  const auto version = static_cast<std::uint8_t>(blob.front());
  if (version != kSampleVersion && version != kFixedLengthsVersion)
    throw HistoryRowError("unknown row version " + std::to_string(version));
  Reader in(blob.substr(1), version == kFixedLengthsVersion);
  HistorySample sample;
  std::string header_text = in.text();
  Json header = Json::parse(header_text, nullptr, false);
  if (header.is_discarded() || !header.is_object()) throw HistoryRowError("row header is not a JSON object");
  sample.header = std::move(header);
  auto type = measurement_type_from_text(in.text());
  if (!type) throw HistoryRowError("unknown measurement type in row");
  sample.measurement_type = *type;
  sample.device_type = in.text();
  sample.results = read_values(in);
  sample.averaged = read_values(in);
  // Version 1 rows have no form byte, so reading one here would eat into the spectrum's count.
  if (version == kFixedLengthsVersion) {
    sample.spectrum = read_values(in);
  } else {
    const std::uint8_t form = in.byte();
    // Either form ends up in spectrum and bands stays empty, so a decoded sample that is encoded
    // again is written with named bands.
    if (form == kNamedBands) sample.spectrum = read_values(in);
    else if (form == kBandLevels) sample.spectrum = read_band_levels(in);
    else throw HistoryRowError("unknown spectrum form in row");
  }
  if (!in.at_end()) throw HistoryRowError("trailing bytes after row");
  return sample;
}

}  // namespace quillon
