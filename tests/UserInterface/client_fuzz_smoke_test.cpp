// A short, deterministic run of the client door fuzz bodies: the seed inputs
// and mutations of them must never crash or trip the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "fuzz/ClientFuzz.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// Takes the source tree from QUILLON_SOURCE_DIR when that is set and not empty. Otherwise it
// climbs from this source's own path to the tests directory, which needs the compiled-in path to
// be valid where the test runs.
std::filesystem::path corpus_dir() {
  if (const char* env = std::getenv("QUILLON_SOURCE_DIR"); env && *env) {
    return std::filesystem::path(env) / "tests/fuzz/client_corpus";
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/client_corpus";
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
    out.push_back(test::read_file(entry.path()));
  }
  // The leading byte is built by count because a NUL in a plain literal would end the string
  // there.
  out.push_back(std::string(1, '\x00') + std::string(200, '[') + std::string(200, ']'));
  out.push_back(std::string(1, '\x01') + R"({"Request": "login", "x": 1e999})");
  // The explicit length of 6 keeps both NUL bytes, which a plain conversion would cut off.
  out.push_back(std::string(1, '\x02') + std::string("\xFF\xFE{\0}\0", 6));
  return out;
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string pieces[] = {"{", "}", "[", "]", "\"", ",", ":", "1e999", "-0", "\\u0000", "\\ud800",
                                       "\"Request\"", "\"Requests\"", "\"Params\"", "\"Channel\"", "\"token\"",
                                       "null", "%7B", "&payload=", "\x00", "\xC3", std::string(70, '[')};
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = s.empty() ? 0 : 1 + rng() % s.size();  // the first byte picks the door's mode
    switch (rng() % 5) {
      case 0:
        // pos runs from 1 to the size, so it can lie one past the end: for 5 bytes, 5 is no valid
        // index.
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      case 1: s.insert(std::min(pos, s.size()), pieces[rng() % std::size(pieces)]); break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      // Doubles the tail from pos on; the size cap below keeps repeated doubling bounded.
      case 3: s += s.substr(std::min(pos, s.size())); break;
      default: s.resize(std::min(pos, s.size())); break;
    }
    if (s.size() > 8192) s.resize(8192);
  }
  return s;
}

template <class Body>
void run_smoke(Body body, std::uint32_t seed) {
  const auto corpus = seeds();
  // Three seeds are built in code, so the corpus directory must supply at least three more.
  ASSERT_GE(corpus.size(), 6u);
  std::mt19937 rng(seed);
  for (const auto& input : corpus) body(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  // After the untouched seeds come 1500 mutants, then 200 strings of pure noise of up to 511
  // bytes, whose first byte is random too.
  for (int i = 0; i < 1500; ++i) {
    const std::string input = mutate(corpus[rng() % corpus.size()], rng);
    body(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  for (int i = 0; i < 200; ++i) {
    std::string noise(rng() % 512, '\0');
    for (auto& c : noise) c = static_cast<char>(rng() % 256);
    body(reinterpret_cast<const std::uint8_t*>(noise.data()), noise.size());
  }
}

TEST(ClientFuzzSmoke, HttpBodiesNeverCrash) { run_smoke(fuzz::fuzz_http_body, 20261226); }

TEST(ClientFuzzSmoke, WebSocketMessagesNeverCrash) { run_smoke(fuzz::fuzz_ws_message, 20261227); }

}  // namespace
}  // namespace quillon
