/*
 * Finds the text label of a spectrum band in one of two ways. getLabel() picks a fixed table,
 * first by spectrum size and then by instrument type, and reads the label at the band's position.
 * calculate875Label() works the band's frequency out from its index and formats it in the same
 * style, with a "k" from 1000 up. Both answer with an empty string when they have no label, and
 * neither keeps any state between calls.
 */
#include "Measurement/SpectrumLabel.h"

#include <charconv>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace quillon {

namespace {

// clang-format off
const std::vector<std::string> tab7{"63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k"};
// The number in a tabN name is its count of entries and also its key in table_for_size(), so
// adding or removing an entry means changing both. An entry's position is the band index; totals,
// where a table has them, stand last.
const std::vector<std::string> tab12{"31.5", "63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k", "8.0k",
    "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab13{"31.5", "63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k", "8.0k",
    "16.0k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab14{"16.0", "31.5", "63.0", "125.0", "250.0", "500.0", "1.0k", "2.0k", "4.0k",
    "8.0k", "16.0k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab18{"1.0", "2.0", "4.0", "8.0", "16.0", "31.5", "63.0", "125.0", "250.0", "500.0",
    "1.0k", "2.0k", "4.0k", "8.0k", "16.0k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab19{"1.0", "2.0", "4.0", "8.0", "16.0", "31.5", "63.0", "125.0", "250.0", "500.0",
    "1.0k", "2.0k", "4.0k", "8.0k", "16.0k", "31.5k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab21{"50.0", "63.0", "80.0", "100.0", "125.0", "160.0", "200.0", "250.0", "315.0",
    "400.0", "500.0", "630.0", "800.0", "1.0k", "1.25k", "1.6k", "2.0k", "2.5k", "3.15k", "4.0k", "5.0k"};
const std::vector<std::string> tab31{"20.0", "25.0", "31.5", "40.0", "50.0", "63.0", "80.0", "100.0", "125.0",
    "160.0", "200.0", "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k", "1.25k", "1.60k", "2.0k",
    "2.5k", "3.15k", "4.0k", "5.0k", "6.3k", "8.0k", "10.0k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab34{"20.0", "25.0", "31.5", "40.0", "50.0", "63.0", "80.0", "100.0", "125.0",
    "160.0", "200.0", "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k", "1.25k", "1.6k", "2.0k",
    "2.5k", "3.15k", "4.0k", "5.0k", "6.3k", "8.0k", "10.0k", "12.5k", "16.0k", "20.0k", "Total A", "Total C",
    "Total Z"};
const std::vector<std::string> tab38{"8.0", "10.0", "12.5", "16.0", "20.0", "25.0", "31.5", "40.0", "50.0", "63.0",
    "80.0", "100.0", "125.0", "160.0", "200.0", "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k",
    "1.25k", "1.6k", "2.0k", "2.5k", "3.15k", "4.0k", "5.0k", "6.3k", "8.0k", "10.0k", "12.5k", "16.0k", "20.0k",
    "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab48{"0.8", "1.0", "1.25", "1.6", "2.0", "2.5", "3.15", "4.0", "5.0", "6.3", "8.0",
    "10.0", "12.5", "16.0", "20.0", "25.0", "31.5", "40.0", "50.0", "63.0", "80.0", "100.0", "125.0", "160.0",
    "200.0", "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k", "1.25k", "1.6k", "2.0k", "2.5k",
    "3.15k", "4.0k", "5.0k", "6.3k", "8.0k", "10.0k", "12.5k", "16.0k", "20.0k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab51{"0.8", "1.0", "1.25", "1.6", "2.0", "2.5", "3.15", "4.0", "5.0", "6.3", "8.0",
    "10.0", "12.5", "16.0", "20.0", "25.0", "31.5", "40.0", "50.0", "63.0", "80.0", "100.0", "125.0", "160.0",
    "200.0", "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k", "1.25k", "1.6k", "2.0k", "2.5k",
    "3.15k", "4.0k", "5.0k", "6.3k", "8.0k", "10.0k", "12.5k", "16.0k", "20.0k", "25.0k", "31.5k", "40.0k",
    "Total A", "Total C", "Total Z"};
// These labels are not interchangeable with computed ones: position 9 reads "60.0" here, while
// calculate875Label(9, 6, false) gives "59.6".
const std::vector<std::string> tab64{"21.1", "23.7", "26.6", "29.9", "33.5", "37.6", "42.2", "47.3", "53.0",
    "60.0", "67.0", "75.0", "84.0", "94.0", "106.0", "119.0", "133.0", "150.0", "168.0", "188.0", "211.0", "237.0",
    "266.0", "299.0", "335.0", "376.0", "422.0", "473.0", "530.0", "600.0", "670.0", "750.0", "840.0", "940.0",
    "1.06k", "1.19k", "1.33k", "1.50k", "1.68k", "1.88k", "2.11k", "2.37k", "2.66k", "2.99k", "3.35k", "3.76k",
    "4.22k", "4.73k", "5.30k", "6.00k", "6.70k", "7.50k", "8.40k", "9.40k", "10.6k", "11.9k", "13.3k", "15.0k",
    "16.8k", "18.8k", "21.1k", "Total A", "Total C", "Total Z"};
const std::vector<std::string> tab125{"20.5", "21.8", "23.0", "24.4", "25.9", "27.4", "29.0", "30.7", "32.5",
    "34.5", "36.5", "38.7", "41.0", "43.4", "46.0", "48.7", "52.0", "55.0", "58.0", "61.0", "65.0", "69.0", "73.0",
    "77.0", "82.0", "87.0", "92.0", "97.0", "103.0", "109.0", "115.0", "122.0", "130.0", "137.0", "145.0", "154.0",
    "163.0", "173.0", "183.0", "194.0", "205.0", "218.0", "230.0", "244.0", "259.0", "274.0", "290.0", "307.0",
    "325.0", "345.0", "365.0", "387.0", "410.0", "434.0", "460.0", "487.0", "520.0", "550.0", "580.0", "610.0",
    "650.0", "690.0", "730.0", "770.0", "820.0", "870.0", "920.0", "970.0", "1.03k", "1.09k", "1.15k", "1.22k",
    "1.30k", "1.37k", "1.45k", "1.54k", "1.63k", "1.73k", "1.83k", "1.94k", "2.05k", "2.18k", "2.30k", "2.44k",
    "2.59k", "2.74k", "2.90k", "3.07k", "3.25k", "3.45k", "3.65k", "3.87k", "4.10k", "4.34k", "4.60k", "4.87k",
    "5.20k", "5.50k", "5.80k", "6.10k", "6.50k", "6.90k", "7.30k", "7.70k", "8.20k", "8.70k", "9.20k", "9.70k",
    "10.3k", "10.9k", "11.5k", "12.2k", "13.0k", "13.7k", "14.5k", "15.4k", "16.3k", "17.3k", "18.3k", "19.4k",
    "20.5k", "21.8k", "Total A", "Total C", "Total Z"};
// Holds the 36 labels of one axis, 33 bands and three totals; getLabel() uses it again for each of
// the three axes.
const std::vector<std::string> tabAllFor410{"0.1", "0.125", "0.16", "0.2", "0.25", "0.315", "0.4", "0.5", "0.63",
    "0.8", "1.0", "1.25", "1.6", "2.0", "2.5", "3.15", "4.0", "5.0", "6.3", "8.0", "10.0", "12.5", "16.0", "20.0",
    "25.0", "31.5", "40.0", "50.0", "63.0", "80.0", "100.0", "125.0", "160.0", "Total BL Wf", "Total BL Wd",
    "Total BL Wm"};
const std::vector<std::string> tabAllFor1Octave410{"0.125", "0.25", "0.5", "1.0", "2.0", "4.0", "8.0", "16.0",
    "31.5", "63.0", "125.0", "BL Wf", "BL Wd", "BL Wm"};
// Holds the 48 bands that also open tab51, without the totals. The first 15 positions must stay in
// step with k740SeparationStep in SpectrumParser.cpp, which gives offsets into this order.
const std::vector<std::string> tabAllFor740{"0.8", "1.0", "1.25", "1.6", "2.0", "2.5", "3.15", "4.0", "5.0", "6.3",
    "8.0", "10.0", "12.5", "16.0", "20.0", "25.0", "31.5", "40.0", "50.0", "63.0", "80.0", "100.0", "125.0",
    "160.0", "200.0", "250.0", "315.0", "400.0", "500.0", "630.0", "800.0", "1.0k", "1.25k", "1.6k", "2.0k",
    "2.5k", "3.15k", "4.0k", "5.0k", "6.3k", "8.0k", "10.0k", "12.5k", "16.0k", "20.0k", "25.0k", "31.5k", "40.0k"};
// clang-format on

const std::vector<std::string>* table_for_size(int size) {
  // Built on the first call and holds pointers to the tables above, so no table is copied.
  static const std::map<int, const std::vector<std::string>*> bySize{
      {7, &tab7},   {12, &tab12}, {13, &tab13}, {14, &tab14}, {18, &tab18}, {19, &tab19},  {21, &tab21},
      {31, &tab31}, {34, &tab34}, {38, &tab38}, {48, &tab48}, {51, &tab51}, {64, &tab64}, {125, &tab125}};
  auto it = bySize.find(size);
  return it == bySize.end() ? nullptr : it->second;
}

// The bounds check lets callers pass a position past the table's end, as a start offset added to a
// band index can produce; the answer is then empty.
std::string entry(const std::vector<std::string>& table, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < table.size() ? table[static_cast<std::size_t>(index)]
                                                                        : std::string();
}

// Three significant digits, trailing zeros dropped (the ".3g" form).
std::string three_digits(double v) {
  // to_chars writes no terminating zero, so the string ends at res.ptr. It also ignores the
  // locale, and the search for '.' in calculate875Label() relies on that.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 3);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string SpectrumLabel::getLabel(int size, int index, const std::string& s) const {
  if (index > size || index < 0) return "";
  // Size goes before type: a "740" spectrum of 51 values is read from tab51 and never gets as far
  // as the type tests below.
  if (const auto* table = table_for_size(size)) return entry(*table, index);
  // A prefix test, so longer type names starting with "410" match too, whereas 740 and 745 must
  // match exactly.
  if (s.rfind("410", 0) == 0) {
    // 108 values are three axes of 36, so the remainder finds the band within its axis: index 41
    // becomes 5, "0.315".
    if (size == 108) return entry(tabAllFor410, index % 36);
    return entry(tabAllFor1Octave410, index);
  }
  if (s == "740" || s == "745") return entry(tabAllFor740, index);
  return "";
}

// Band centres lie half a step either side of 1000, with `octave` steps to a factor of 10^0.3. For
// octave 6 and full range, index 62 gives x = -1 and about 944, so "944.0"; index 63 gives x = 1
// and about 1059, so "1.06k".
std::string SpectrumLabel::calculate875Label(int index, int octave, bool isFullRange) const {
  // The position of the first band relative to 1000, by octave fraction and range. A pair not
  // listed here has no labels.
  static const std::map<std::pair<int, bool>, int> firstFreqid{
      {{6, true}, -63}, {{6, false}, -34}, {{12, true}, -126}, {{12, false}, -68}};
  auto it = firstFreqid.find({octave, isFullRange});
  if (it == firstFreqid.end()) return "";
  // Widened before adding and doubling, so that a large index cannot overflow int.
  const long long x = 2LL * (static_cast<long long>(index) + it->second) + 1;
  const double val = 1000.0 * std::pow(10.0, 0.3 * static_cast<double>(x) / (2.0 * octave));
  if (val >= 1000.0) {
    const std::string t = three_digits(val / 1000.0);
    // three_digits() drops trailing zeros, so a whole number gets its ".0" back: 14.96 is cut to
    // "15" and becomes "15.0k".
    return t.find('.') != std::string::npos ? t + "k" : t + ".0k";
  }
  const std::string t = three_digits(val);
  return t.find('.') != std::string::npos ? t : t + ".0";
}

}  // namespace quillon
