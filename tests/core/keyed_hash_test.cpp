// The hash of every table keyed by text: SipHash-2-4 as its authors define
// it, under a key of this process, so that texts built offline to share one
// std::hash value spread over the table like any others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/KeyedHash.h"
#include "support/CollidingKeys.h"

namespace quillon {
namespace {

// The reference vectors of SipHash-2-4 with a 64-bit output: key 00 01 .. 0f,
// message 00 01 .. (n - 1) for n = 0 .. 63.
constexpr std::uint64_t kReference[64] = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

TEST(KeyedHash, SipHashGivesItsReferenceVectors) {
  SipHashKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::string message;
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(siphash24(key, message), kReference[n]) << n << " bytes";
    message += static_cast<char>(n);
  }
}

TEST(KeyedHash, TablesHashUnderTheKeyOfTheProcessAndEachDrawGivesAnotherKey) {
  const std::string text = "serial 870010";
  EXPECT_EQ(KeyedStringHash{}(text), siphash24(process_hash_key(), text));
  EXPECT_EQ(KeyedStringHash{}(std::string_view(text)), KeyedStringHash{}(text));
  EXPECT_EQ(&process_hash_key(), &process_hash_key());
  // Another process draws another key: the same texts hash apart.
  const SipHashKey other = draw_hash_key();
  ASSERT_NE(other, process_hash_key());
  ASSERT_NE(other, SipHashKey{});
  for (const char* t : {"", "a", "Request", "serial 870010"}) {
    EXPECT_NE(siphash24(other, t), siphash24(process_hash_key(), t)) << t;
  }
}

TEST(KeyedHash, TextsThatShareOneStdHashValueSpreadOverTheTable) {
  const auto keys = test::colliding_keys(2000);
  ASSERT_TRUE(keys) << "the library's std::hash is not the one the texts are built against";
  // Under std::hash every text sits in one bucket: each look-up walks them all.
  std::unordered_map<std::string_view, int> plain;
  plain.reserve(keys->size());
  for (const auto& k : *keys) plain.emplace(k, 0);
  EXPECT_EQ(plain.bucket_size(plain.bucket(keys->front())), keys->size());
  KeyedViewMap<int> keyed;
  keyed.reserve(keys->size());
  for (const auto& k : *keys) keyed.emplace(k, 0);
  ASSERT_EQ(keyed.size(), keys->size());
  std::size_t fullest = 0;
  for (std::size_t b = 0; b < keyed.bucket_count(); ++b) fullest = std::max(fullest, keyed.bucket_size(b));
  // A random hash puts at most a handful of 2,000 texts in one of 2,000 buckets.
  EXPECT_LE(fullest, 12u);
}

// A new table keyed by text cannot forget the keyed hash: every unordered
// map or set in the sources whose key is a text names it.
TEST(KeyedHash, EveryTableKeyedByTextInTheSourcesUsesIt) {
  const char* source = std::getenv("QUILLON_SOURCE_DIR");
  ASSERT_TRUE(source);
  const std::regex textTable(R"(unordered_(multi)?(map|set)\s*<\s*(const\s+)?(std::)?(string|string_view|u8string)\b)");
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(source) / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp" && ext != ".hpp") continue;
    if (entry.path().filename() == "KeyedHash.h") continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (std::regex_search(line, textTable)) found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
      if (line.find("std::hash<std::string") != std::string::npos) found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
    }
  }
  EXPECT_GT(files, 100u);
  std::ostringstream list;
  for (const auto& f : found) list << f << "\n";
  EXPECT_TRUE(found.empty()) << "tables of texts without KeyedStringHash (use KeyedStringMap, KeyedViewMap, KeyedStringSet):\n"
                             << list.str();
}

}  // namespace
}  // namespace quillon
