#include "Measurement/HistoryRow.h"

#include <cstdint>
#include <cstring>

namespace quillon {
namespace {

constexpr std::uint8_t kSampleVersion = 1;
constexpr std::uint8_t kGapByte = 0;
// Axis components are one level deep; a deeper list in a row means damage.
constexpr int kMaxListDepth = 2;
enum : std::uint8_t { kNull = 0, kNumber = 1, kText = 2, kList = 3 };

// Little-endian whatever the machine; the bytes go in with one append.
void put_u32(std::string& out, std::uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(bytes, sizeof bytes);
}

void put_f64(std::string& out, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xff);
  out.append(bytes, sizeof bytes);
}

void put_text(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void put_value(std::string& out, const Json& v, int depth) {
  if (v.is_number()) {
    out.push_back(static_cast<char>(kNumber));
    put_f64(out, v.get<double>());
  } else if (v.is_boolean()) {
    out.push_back(static_cast<char>(kNumber));
    put_f64(out, v.get<bool>() ? 1.0 : 0.0);
  } else if (v.is_string()) {
    out.push_back(static_cast<char>(kText));
    put_text(out, v.get_ref<const std::string&>());
  } else if (v.is_array() && depth < kMaxListDepth) {
    out.push_back(static_cast<char>(kList));
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    for (const auto& item : v) put_value(out, item, depth + 1);
  } else {
    // Objects and anything else the ring cannot store read as no value.
    out.push_back(static_cast<char>(kNull));
  }
}

void put_values(std::string& out, const std::vector<HistoryValue>& values) {
  put_u32(out, static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) {
    put_text(out, v.name);
    put_text(out, v.unit);
    put_value(out, v.value, 0);
  }
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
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
    std::uint32_t n = u32();
    need(n);
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // A count can never exceed the bytes left: each item takes at least one.
  std::uint32_t count() {
    std::uint32_t n = u32();
    if (n > data_.size() - pos_) throw HistoryRowError("row item count exceeds its size");
    return n;
  }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  void need(std::size_t n) const {
    if (data_.size() - pos_ < n) throw HistoryRowError("row is truncated");
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

Json read_value(Reader& in, int depth) {
  switch (in.byte()) {
    case kNull: return nullptr;
    case kNumber: return in.f64();
    case kText: return in.text();
    case kList: {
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

}  // namespace

const std::string& history_gap_marker() {
  static const std::string marker{static_cast<char>(kGapByte), 'g', 'a', 'p'};
  return marker;
}

std::string history_header_text(const Json& header) {
  return header.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_history_sample(const HistorySample& sample) {
  return encode_history_sample(sample, history_header_text(*sample.header));
}

std::string encode_history_sample(const HistorySample& sample, std::string_view header_text) {
  std::string out;
  out.reserve(64 + header_text.size() +
              32 * (sample.results.size() + sample.averaged.size() + sample.spectrum.size()));
  out.push_back(static_cast<char>(kSampleVersion));
  put_text(out, header_text);
  put_text(out, measurement_type_text(sample.measurement_type));
  put_text(out, sample.device_type);
  put_values(out, sample.results);
  put_values(out, sample.averaged);
  put_values(out, sample.spectrum);
  return out;
}

std::optional<HistorySample> decode_history_row(std::string_view blob) {
  if (blob == history_gap_marker()) return std::nullopt;
  if (blob.empty()) throw HistoryRowError("empty row");
  Reader in(blob);
  std::uint8_t version = in.byte();
  if (version != kSampleVersion) throw HistoryRowError("unknown row version " + std::to_string(version));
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
  sample.spectrum = read_values(in);
  if (!in.at_end()) throw HistoryRowError("trailing bytes after row");
  return sample;
}

}  // namespace quillon
