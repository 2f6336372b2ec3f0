// A short, deterministic run of the update archive fuzz body: archives as
// the update server may send them, the 112-byte one whose member claims
// 1 GiB, and mutations of them must never crash, trip the sanitizers, let
// memory follow a declared size or write beside the target folder.
// QUILLON_FUZZ_SEED_DIR=<dir> writes the seeds there for the libFuzzer corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fuzz/Mutation.h"
#include "fuzz/UpdateZipFuzz.h"
#include "update/UpdateTestServer.h"

namespace quillon {
namespace {

std::vector<std::string> seeds() {
  using test::ZipBuilder;
  return {
      ZipBuilder().file("updater", "#!/bin/sh\nexit 0\n").file("quillon/notes.txt", std::string(300, 'n')).bytes(),
      ZipBuilder().add({"stored.txt", "kept as it is", 0100644, false}).add({"folder/", "", 040755, false}).bytes(),
      ZipBuilder().file("update", "").claim_size(std::uint32_t{1} << 30).bytes(),  // 112 bytes, claims 1 GiB
      ZipBuilder().file("../outside", "escape").bytes(),
      ZipBuilder().add({"link", "/etc/passwd", 0120777, false}).bytes(),
      ZipBuilder().zip64().file("updater", std::string(300, 'u')).add({"piped", "from a pipe", 010600, false}).bytes(),
  };
}

TEST(UpdateZipFuzzSmoke, ArchivesAndTheirMutationsNeverCrashOrEscape) {
  const auto corpus = seeds();
  ASSERT_EQ(corpus[2].size(), 112u);
  if (const char* root = std::getenv("QUILLON_FUZZ_SEED_DIR")) {
    const auto dir = std::filesystem::path(root) / "corpus_update_zip";
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < corpus.size(); ++i)
      std::ofstream(dir / ("seed_" + std::to_string(i)), std::ios::binary) << corpus[i];
  }
  std::mt19937 rng(20261227);
  for (const auto& s : corpus) fuzz::fuzz_update_zip(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  const std::vector<std::string> pieces = {std::string("PK\x03\x04", 4), std::string("PK\x01\x02", 4),
                                           std::string("PK\x05\x06", 4), std::string("\xff\xff\xff\xff", 4),
                                           std::string("\x00\x00\x00\x40", 4), "../", "/"};
  for (int i = 0; i < 3000; ++i) {
    const std::string s = fuzz::mutate(corpus[rng() % corpus.size()], rng, pieces);
    fuzz::fuzz_update_zip(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
}  // namespace quillon
