// A short, deterministic run of the setup file fuzz body: simulator setup
// files (as bytes and as the client's Base64 text) and mutations of them must
// never crash, trip the sanitizers or change in an encode and decode.
// QUILLON_FUZZ_SEED_DIR=<dir> writes the seeds there for the libFuzzer corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fuzz/Mutation.h"
#include "fuzz/SetupFileFuzz.h"
#include "sim/Instrument.h"

namespace quillon {
namespace {

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const char* type : {"410", "870", "875"}) {
    sim::InstrumentConfig config;
    config.type = type;
    config.setupLength = 200;
    const std::string file = sim::Instrument(config).setup_file();
    out.push_back(base64_encode(file));
    out.push_back(file);
  }
  out.push_back("QUJD\r\nREVG=");
  out.push_back("====");
  return out;
}

TEST(SetupFileFuzzSmoke, SetupFilesTheirBase64AndMutationsNeverCrash) {
  const auto corpus = seeds();
  if (const char* root = std::getenv("QUILLON_FUZZ_SEED_DIR")) {
    const auto dir = std::filesystem::path(root) / "corpus_setup_file";
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < corpus.size(); ++i)
      std::ofstream(dir / ("seed_" + std::to_string(i)), std::ios::binary) << corpus[i];
  }
  std::mt19937 rng(20261228);
  for (const auto& s : corpus) fuzz::fuzz_setup_file(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  const std::vector<std::string> pieces = {"=", "==", "\n", "\x80", "A", "+/", std::string(1, '\0'), "SETTINGS"};
  for (int i = 0; i < 3000; ++i) {
    const std::string s = fuzz::mutate(corpus[rng() % corpus.size()], rng, pieces);
    fuzz::fuzz_setup_file(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace quillon
