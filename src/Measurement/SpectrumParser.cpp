/*
 * Turns a flat array of levels into labelled value objects. parse() splits off the two trailing
 * values, the separation and the FFT flag, and asks layout() which label and positions each band
 * has. layout() returns a layout its thread has kept, or has build_layout() make one. parse() then
 * pairs the bands with the levels, so the labels are not worked out again for each record.
 */
#include "Measurement/SpectrumParser.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Measurement/SpectrumLabel.h"
#include "Measurement/SpectrumValue.h"
#include "core/Numbers.h"

namespace quillon {

namespace {

// First band frequency of an RZ740/RZ745 band spectrum -> its position in the label table.
constexpr std::array<std::pair<double, int>, 15> k740SeparationStep{{{0.8, 0},
                                                                     {1.0, 1},
                                                                     {1.25, 2},
                                                                     {1.6, 3},
                                                                     {2.0, 4},
                                                                     {2.5, 5},
                                                                     {3.15, 6},
                                                                     {4.0, 7},
                                                                     {5.0, 8},
                                                                     {6.3, 9},
                                                                     {8.0, 10},
                                                                     {10.0, 11},
                                                                     {12.5, 12},
                                                                     {16.0, 13},
                                                                     {20.0, 14}}};

int offset_740(double separation) {
  // The instrument sends single precision: compare at that precision.
  for (const auto& [frequency, offset] : k740SeparationStep) {
    // 3.15 sent as a float and widened is about 3.1500000954, which differs from the double 3.15;
    // narrowed to float, the two are equal.
    if (static_cast<float>(frequency) == static_cast<float>(separation)) return offset;
  }
  throw std::runtime_error("Error getting 740 label offset");
}

}  // namespace

std::string SpectrumParser::line_label(double x, int decimals) { return double_text(round_half_even(x, decimals)); }

namespace {

// Just these two types make build_layout() read the setup, so layout() also uses this test to
// decide whether the setup belongs in the key.
bool fractional_octave(const std::string& spectrumType) {
  return spectrumType == "1/6 Octave" || spectrumType == "1/12 Octave";
}

// The order of the branches matters, as later ones rely on earlier tests having failed. Three-axis
// spectra hold one whole axis after another: for a 410 with 108 levels, band 5 stands at 5, 41 and
// 77.
SpectrumLayout build_layout(int n, double separation, bool isFFT, const std::string& deviceType, bool isVibrations,
                            const std::string& spectrumType, const MeasurementGeneral* general) {
  SpectrumLayout bands;
  // Every position is checked while the layout is built. parse() depends on this, as it indexes
  // the levels without a check of its own.
  auto check = [&](int i) {
    if (i < 0 || i >= n) throw std::out_of_range("spectrum band beyond its levels");
  };
  auto single = [&](std::string label, int i) {
    check(i);
    // The two spare places stay 0 and mean nothing; axes = false keeps parse() from reading them.
    bands.push_back(SpectrumBand{std::move(label), {i, 0, 0}, false});
  };
  auto axes = [&](std::string label, int i, int perAxis) {
    for (int axis = 0; axis < 3; ++axis) check(i + axis * perAxis);
    bands.push_back(SpectrumBand{std::move(label), {i, i + perAxis, i + 2 * perAxis}, true});
  };

  const SpectrumLabel labels;
  const bool is740 = deviceType == "740" || deviceType == "745";
  const bool is87x = deviceType == "875" || deviceType == "870";

  if (deviceType == "410" && n == 108) {
    for (int i = 0; i < 36; ++i) axes(labels.getLabel(108, i, "410"), i, 36);
  } else if (is740 && !isFFT) {
    const int offset = offset_740(separation);
    // Integer division: when n is not a multiple of three, the last one or two levels get no band.
    const int perAxis = n / 3;
    for (int i = 0; i < perAxis; ++i) axes(labels.getLabel(n, i + offset, deviceType), i, perAxis);
  } else if (is740) {
    const int perAxis = n / 3;
    for (int i = 0; i < perAxis; ++i) axes(SpectrumParser::line_label(separation * i, 1), i, perAxis);
  } else if (is87x && isFFT) {
    // n can be 0, since parse() accepts an array of just the two trailing values. The total would
    // then stand at -1, and this gives that case its own message.
    if (n < 1) throw std::out_of_range("FFT spectrum without its total");
    for (int i = 0; i < n - 1; ++i) single(SpectrumParser::line_label(separation * i, 2), i);
    single("Total", n - 1);
  } else if (is87x && fractional_octave(spectrumType)) {
    if (n < 3) throw std::out_of_range("fractional-octave spectrum without its totals");
    const int octave = spectrumType == "1/6 Octave" ? 6 : 12;
    auto it = general->other.find("band");
    // A setup with no "band" entry counts as full range. `general` is not null here, because
    // layout() returns early for a fractional type without a setup.
    const bool fullband = it == general->other.end() || it->second == Json("Full");
    for (int i = 0; i < n - 3; ++i) single(labels.calculate875Label(i, octave, fullband), i);
    single("Total A", n - 3);
    single("Total C", n - 2);
    single("Total Z", n - 1);
  } else if (is87x) {
    for (int i = 0; i < n; ++i) single(labels.getLabel(n, i, deviceType), i);
  } else if (isVibrations) {
    // Reached just by vibration spectra that none of the instrument branches above took.
    throw std::runtime_error("Unsupported vibration spectrum");
  } else {
    for (int i = 0; i < n; ++i) single(labels.getLabel(n, i, deviceType), i);
  }
  return bands;
}

// What a layout was built from. The setup counts only where the labels
// read it, and is held so that its address cannot be taken by another.
struct LayoutKey {
  std::size_t count = 0;
  // The bit pattern of the double, not its value, so a NaN separation still matches itself and
  // does not force a rebuild on each call.
  std::uint64_t separation = 0;
  bool isFFT = false;
  std::string deviceType;
  bool isVibrations = false;
  std::string spectrumType;
  std::shared_ptr<const MeasurementGeneral> general;
};

}  // namespace

std::shared_ptr<const SpectrumLayout> SpectrumParser::layout(std::size_t count, double separation, bool isFFT,
                                                             const std::string& deviceType, bool isVibrations,
                                                             const std::string& spectrumType,
                                                             const std::shared_ptr<const MeasurementGeneral>& general) {
  const bool fractional = fractional_octave(spectrumType);
  static const auto kNone = std::make_shared<const SpectrumLayout>();
  // Must come before the build, which dereferences the setup for these types.
  if (!general && fractional) return kNone;
  std::uint64_t separation_bits;
  std::memcpy(&separation_bits, &separation, sizeof separation_bits);
  // Every second of every instrument asks again, nearly always for one of
  // the few layouts its fleet uses: the thread keeps the last ones it built.
  struct Kept {
    LayoutKey key;
    std::shared_ptr<const SpectrumLayout> layout;
  };
  constexpr std::size_t kKeptLayouts = 8;
  // One set per thread, so no lock is needed. The layouts are const and shared, so one that a
  // caller still holds outlives its replacement here.
  thread_local std::array<Kept, kKeptLayouts> kept;
  thread_local std::size_t next_place = 0;
  for (const Kept& k : kept) {
    const LayoutKey& key = k.key;
    // A null layout marks a place not used yet, whose default key could otherwise match a real
    // request.
    if (k.layout && key.count == count && key.separation == separation_bits && key.isFFT == isFFT &&
        key.isVibrations == isVibrations && key.deviceType == deviceType && key.spectrumType == spectrumType &&
        (!fractional || key.general == general))
      return k.layout;
  }
  // Built before any kept place is touched: if this throws, the kept layouts stay as they were and
  // the same request is tried afresh next time.
  auto built = std::make_shared<const SpectrumLayout>(build_layout(static_cast<int>(count), separation, isFFT,
                                                                   deviceType, isVibrations, spectrumType,
                                                                   general.get()));
  // The oldest kept one makes room.
  kept[next_place] = Kept{LayoutKey{count, separation_bits, isFFT, deviceType, isVibrations, spectrumType,
                                    fractional ? general : nullptr},
                          built};
  // Places are reused in the order they were built, and a hit does not renew one: the ninth
  // different layout replaces the first.
  next_place = (next_place + 1) % kKeptLayouts;
  return built;
}

std::vector<ValuePtr> SpectrumParser::parse(const std::optional<std::vector<double>>& SpecterumValues,
                                            const std::string& deviceType, bool isVibrations,
                                            const std::string& spectrumType,
                                            const std::shared_ptr<const MeasurementGeneral>& general) {
  std::vector<ValuePtr> out;
  if (!SpecterumValues || (!general && fractional_octave(spectrumType))) return out;
  const auto& levels = *SpecterumValues;
  // Without this check the unsigned subtraction below would wrap round to a huge count.
  if (levels.size() < 2) throw std::out_of_range("spectrum without its two trailing values");
  const std::size_t n = levels.size() - 2;
  // With 110 values n is 108, levels[108] is the separation, and a nonzero levels[109] means FFT.
  const auto bands = layout(n, levels[n], levels.back() != 0.0, deviceType, isVibrations, spectrumType, general);
  auto level = [&](int i) { return Json(levels[static_cast<std::size_t>(i)]); };
  out.reserve(bands->size());
  for (const auto& band : *bands) {
    const Json value = band.axes ? Json::array({level(band.at[0]), level(band.at[1]), level(band.at[2])})
                                 : level(band.at[0]);
    // The value class follows isVibrations alone, while band.axes decides between one level and an
    // array of three.
    if (isVibrations) out.push_back(make_value<SpectrumValueVibrations>(band.label, value, "dB"));
    else out.push_back(make_value<SpectrumValue>(band.label, value, "dB"));
  }
  return out;
}

}  // namespace quillon
