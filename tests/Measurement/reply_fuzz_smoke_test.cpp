// A short, deterministic run of the reply fuzz body: the seed replies and
// mutations of them must never crash or trip the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "Measurement/MeasurementTestUtil.h"
#include "fuzz/ReplyFuzz.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// Feeds the fuzz body three kinds of input in turn: the seeds as they are, 1000 mutated seeds and
// 200 buffers of random bytes. Seeds come from the corpus directory plus two written here. One
// generator with a fixed seed drives both random loops, so a changed draw in the first also
// changes the inputs of the second.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(test::source_dir() / "tests/fuzz/corpus")) {
    out.push_back(test::read_file(entry.path()));
  }
  out.push_back(std::string("\x04\x01", 2) + "#2,1,R90,P91,M92,Q93,O94,d12.5,F3,2,R1,3,R2;");
  out.push_back(std::string("\x08\x04", 2) + "#1,F2:1,A0,D1s,f1;");
  return out;
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string pieces[] = {",", ",1,", ",2,", ",10,", ";", "F2:", "F2:99999999999999999999", "D",
                                       "Xa", "L", "L1:", "g", "G", "#2,", "?", "N/A", "", "\x00"};
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size: insert then appends and substr gives an empty string, while
    // overwrite and erase need a character there and do nothing.
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      case 1: s.insert(pos, pieces[rng() % std::size(pieces)]); break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      // Repeats the tail, so "abcd" at position 1 becomes "abcdbcd". A repeat from 0 doubles the
      // input, hence the length cap after each edit.
      case 3: s += s.substr(pos); break;
      default: s.resize(pos); break;
    }
    if (s.size() > 8192) s.resize(8192);
  }
  return s;
}

TEST(ReplyFuzzSmoke, SeedsAndMutationsNeverCrash) {
  const auto corpus = seeds();
  // Two seeds are built in, so at least three corpus files must have been found.
  ASSERT_GE(corpus.size(), 5u);
  std::mt19937 rng(20261221);
  for (const auto& seed : corpus) fuzz::fuzz_one(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  for (int i = 0; i < 1000; ++i) {
    const std::string input = mutate(corpus[rng() % corpus.size()], rng);
    fuzz::fuzz_one(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  for (int i = 0; i < 200; ++i) {
    std::string noise(rng() % 512, '\0');
    for (auto& c : noise) c = static_cast<char>(rng() % 256);
    fuzz::fuzz_one(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size());
  }
  SUCCEED();
}

}  // namespace
}  // namespace quillon
