// Moving memory onto huge pages in place: which span of a range can move,
// that a moved range keeps its bytes and addresses but is no longer the
// file's, and that a move which cannot be made leaves the range alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/app/HugeCodePages.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

constexpr std::uintptr_t M = kHugePageSize;

TEST(HugeCodePages, OnlyWholeHugePagesInsideTheRangeMove) {
  struct Case {
    const char* name;
    std::uintptr_t begin, end;
    AddressSpan span;
  };
  const Case cases[] = {
      {"unaligned ends are left out", 0x1000, 3 * M + 0x10, {M, 3 * M}},
      {"an aligned range moves whole", 2 * M, 6 * M, {2 * M, 6 * M}},
      {"less than a page after rounding", M + 0x1000, 2 * M + 0x1000, {}},
      {"within one page", M + 0x1000, M + 0x2000, {}},
      {"just short of a page", M, 2 * M - 1, {}},
      {"an empty range", 4 * M, 4 * M, {}},
      {"a reversed range", 4 * M, 2 * M, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(huge_page_span(c.begin, c.end), c.span);
  }
}

// The line of /proc/self/smaps that starts the mapping at `begin`, and its
// AnonHugePages, in kB.
struct MappingFacts {
  std::string line;
  long anon_huge_kb = -1;
};

MappingFacts mapping_at(std::uintptr_t begin) {
  std::ifstream smaps("/proc/self/smaps");
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%lx-", static_cast<unsigned long>(begin));
  MappingFacts facts;
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(prefix, 0) == 0) {
      inside = true;
      facts.line = line;
    } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
      facts.anon_huge_kb = std::stol(line.substr(14));
      break;
    }
  }
  return facts;
}

// A read-only private mapping of a file of `pages` huge pages at a huge page
// boundary, as the program's code is mapped.
class FileMapping {
 public:
  explicit FileMapping(std::size_t pages) : size_(pages * M), bytes_(size_) {
    for (std::size_t i = 0; i < size_; ++i) bytes_[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    const std::string path = folder_.path() / "code";
    std::ofstream(path, std::ios::binary).write(bytes_.data(), static_cast<std::streamsize>(size_));
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // Reserved one page larger, so the mapping can start on a boundary.
    reserved_ = ::mmap(nullptr, size_ + M, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(reserved_, MAP_FAILED);
    begin_ = (reinterpret_cast<std::uintptr_t>(reserved_) + M - 1) & ~(M - 1);
    EXPECT_NE(::mmap(reinterpret_cast<void*>(begin_), size_, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), MAP_FAILED);
    ::close(fd);
  }
  ~FileMapping() { ::munmap(reserved_, size_ + M); }

  AddressSpan span() const { return {begin_, begin_ + size_}; }
  bool holds_its_bytes() const { return holds_its_bytes(size_); }
  bool holds_its_bytes(std::size_t first) const {
    return std::memcmp(reinterpret_cast<const void*>(begin_), bytes_.data(), first) == 0;
  }

 private:
  test::TempDir folder_;
  std::size_t size_;
  std::vector<char> bytes_;
  void* reserved_ = nullptr;
  std::uintptr_t begin_ = 0;
};

TEST(HugeCodePages, AMovedRangeKeepsItsBytesAndAddressesOnHugePages) {
  FileMapping code(2);
  ASSERT_NE(mapping_at(code.span().begin).line.find("/code"), std::string::npos);

  const HugePageMove move = move_onto_huge_pages(code.span(), code.span().size(), PROT_READ);
  if (move.bytes == 0) GTEST_SKIP() << "no huge pages on this machine: " << move.left_because;

  EXPECT_EQ(move.bytes, 2 * M);
  EXPECT_TRUE(code.holds_its_bytes());
  const MappingFacts facts = mapping_at(code.span().begin);
  EXPECT_EQ(facts.line.find("/code"), std::string::npos) << facts.line;
  EXPECT_NE(facts.line.find(" r--p "), std::string::npos) << facts.line;
  EXPECT_EQ(facts.anon_huge_kb, static_cast<long>(2 * M / 1024));
}

// The code's last huge page reaches past its end: only the code's bytes are
// copied, the gap after them reads as zeros, and the gap is taken only
// while nothing else lies in it.
TEST(HugeCodePages, ALastPartialPageMovesWithTheGapAfterItZeroed) {
  FileMapping code(2);
  const AddressSpan span = code.span();
  const AddressSpan tail{span.end - M / 2, span.end};
  EXPECT_FALSE(reserve_unmapped(tail)) << "the file is mapped there";
  ASSERT_EQ(::munmap(reinterpret_cast<void*>(tail.begin), tail.size()), 0);
  ASSERT_TRUE(reserve_unmapped(tail));

  const HugePageMove move = move_onto_huge_pages(span, span.size() - tail.size(), PROT_READ);
  if (move.bytes == 0) GTEST_SKIP() << "no huge pages on this machine: " << move.left_because;

  EXPECT_EQ(move.bytes, 2 * M);
  EXPECT_TRUE(code.holds_its_bytes(span.size() - tail.size()));
  const auto* gap = reinterpret_cast<const unsigned char*>(tail.begin);
  EXPECT_TRUE(std::all_of(gap, gap + tail.size(), [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(mapping_at(span.begin).anon_huge_kb, static_cast<long>(2 * M / 1024));
}

TEST(HugeCodePages, NothingMovesWithoutAWholePageOrWhenTheUserSaysSo) {
  FileMapping code(1);
  const AddressSpan short_of_a_page{code.span().begin, code.span().end - 4096};

  const HugePageMove none =
      move_onto_huge_pages(huge_page_span(short_of_a_page.begin, short_of_a_page.end), 0, PROT_READ);
  EXPECT_EQ(none.bytes, 0u);
  EXPECT_EQ(none.left_because, "no whole huge page in the range");
  EXPECT_NE(mapping_at(code.span().begin).line.find("/code"), std::string::npos);
  EXPECT_TRUE(code.holds_its_bytes());

  const HugePageMove asked = move_program_code_onto_huge_pages(
      [](const std::string& name) { return name == "QUILLON_SMALL_CODE_PAGES" ? std::string("1") : std::string(); });
  EXPECT_EQ(asked.bytes, 0u);
  EXPECT_EQ(asked.left_because, "QUILLON_SMALL_CODE_PAGES is set");
}

}  // namespace
}  // namespace quillon
