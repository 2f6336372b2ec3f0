/*
 * Feeds lines to the rotating log handler in a temporary folder and checks what ends up in the
 * live file and in the numbered gzip copies. Rotation goes by the compressed size of the live file
 * and happens before the new line is written, so the line that sets it off opens the fresh file.
 * The helpers unpack a copy, read the name in its header and make repeatable lines that compress
 * badly.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/CompressedRotatingFileHandler.h"
#include "support/TestSupport.h"

using quillon::CompressedRotatingFileHandler;
using quillon::test::read_file;
using quillon::test::TempDir;
using quillon::test::write_file;

namespace {

std::string gunzip(const std::filesystem::path& file) {
  gzFile gz = gzopen(file.c_str(), "rb");
  // A marker instead of an empty string, so a missing copy cannot pass for a copy of an empty
  // file.
  if (!gz) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// The name field of a gzip header, empty when it has none.
std::string header_name(const std::string& bytes) {
  // The fixed part of the header is ten bytes, and bit 0x08 of the fourth says that a name
  // follows. This holds only for headers without the optional extra field, which would come before
  // the name.
  if (bytes.size() < 10 || !(static_cast<unsigned char>(bytes[3]) & 0x08)) return "";
  return std::string(bytes.c_str() + 10);
}

// Lines that compress badly, so the compressed size grows with each one.
std::string noisy_line(int i) {
  std::string s;
  // Seeded from the index alone, so the same index gives the same line again; unsigned overflow
  // wraps and is well defined.
  unsigned x = 2654435761u * static_cast<unsigned>(i + 1);
  for (int k = 0; k < 60; ++k) {
    x = x * 1103515245u + 12345u;
    // Takes the upper bits, as the low bits of such a generator repeat after short periods.
    s += static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

}  // namespace

TEST(CompressedRotating, ZeroLimitNeverRotates) {
  TempDir dir;
  CompressedRotatingFileHandler h(dir / "app.log", 0, 3);
  for (int i = 0; i < 200; ++i) h.emit(noisy_line(i));
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.1.gz"));
  // Sixty letters and a newline make 61 bytes a line, so all 200 lines are still in the live file.
  EXPECT_EQ(read_file(dir / "app.log").size(), 200u * 61);
}

TEST(CompressedRotating, RotatesWhenCompressedSizeReachesTheLimitAndCopyRoundTrips) {
  TempDir dir;
  const std::int64_t limit = 400;
  CompressedRotatingFileHandler h(dir / "app.log", limit, 3);
  std::string written;
  int i = 0;
  while (!std::filesystem::exists(dir / "app.log.1.gz")) {
    // What the live file holds just before the line that triggers rotation.
    written = read_file(dir / "app.log");
    h.emit(noisy_line(i++));
    // Keeps the loop from running forever if rotation never comes.
    ASSERT_LT(i, 1000);
  }
  EXPECT_GE(static_cast<std::int64_t>(CompressedRotatingFileHandler::gzip(written).size()), limit);
  // The line before it was written to a file still below the limit.
  std::string before_last = written.substr(0, written.size() - 61);
  EXPECT_LT(static_cast<std::int64_t>(CompressedRotatingFileHandler::gzip(before_last).size()), limit);
  EXPECT_EQ(gunzip(dir / "app.log.1.gz"), written);
  // The counter has already moved on, so the line that set off the rotation is number i - 1.
  EXPECT_EQ(read_file(dir / "app.log"), noisy_line(i - 1) + "\n");
  // The stored name lacks the .gz ending, so unpacking by name gives app.log.1. Plain gzip()
  // stores none.
  EXPECT_EQ(header_name(read_file(dir / "app.log.1.gz")), "app.log.1");
  EXPECT_EQ(header_name(CompressedRotatingFileHandler::gzip("x")), "");
}

TEST(CompressedRotating, ChainShiftsDropsTheOldestAndSkipsGaps) {
  struct Case {
    std::vector<int> present;
    std::vector<std::pair<int, std::string>> after;  // copy number -> content
  };
  // With copies 1, 2 and 3 present, "three" is dropped and the others move up by one. With 2
  // missing, nothing moves onto 3, so "three" stays while "one" fills the gap.
  const Case cases[] = {
      {{1, 2, 3}, {{1, "live\n"}, {2, "one"}, {3, "two"}}},
      {{1, 3}, {{1, "live\n"}, {2, "one"}, {3, "three"}}},
      {{}, {{1, "live\n"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (int n : c.present) {
      static const char* names[] = {"", "one", "two", "three"};
      write_file(dir / ("app.log." + std::to_string(n) + ".gz"), CompressedRotatingFileHandler::gzip(names[n]));
    }
    write_file(dir / "app.log.1", "plain copy");
    write_file(dir / "app.log", "live\n");
    CompressedRotatingFileHandler h(dir / "app.log", 1, 3);  // any content reaches a limit of 1
    h.emit("next");
    for (const auto& [n, content] : c.after) {
      EXPECT_EQ(gunzip(dir / ("app.log." + std::to_string(n) + ".gz")), content) << n;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "app.log.4.gz"));
    EXPECT_EQ(read_file(dir / "app.log"), "next\n");
    EXPECT_EQ(read_file(dir / "app.log.1"), "plain copy");  // never touched
  }
}

TEST(CompressedRotating, NoCopiesKeepsAppending) {
  TempDir dir;
  write_file(dir / "app.log", "old\n");
  // With zero copies allowed, reaching the limit must neither rotate nor empty the file, or the
  // old lines would be lost.
  CompressedRotatingFileHandler h(dir / "app.log", 1, 0);
  h.emit("a");
  h.emit("b");
  EXPECT_EQ(read_file(dir / "app.log"), "old\na\nb\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.1.gz"));
}

TEST(CompressedRotating, LiveFileDeletedByOthersIsNotRotated) {
  TempDir dir;
  CompressedRotatingFileHandler h(dir / "app.log", 1, 2);
  h.emit("first");  // even the empty file reaches a limit of 1: one rotation
  EXPECT_EQ(gunzip(dir / "app.log.1.gz"), "");
  // The handler still has the file open, so later lines are written without an error but under no
  // name.
  std::filesystem::remove(dir / "app.log");
  h.emit("second");  // goes to the open, unlinked file; nothing to rotate
  h.emit("third");
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log"));
  // A further rotation would have pushed copy 1 to copy 2, so its absence shows that neither later
  // line caused one.
  EXPECT_FALSE(std::filesystem::exists(dir / "app.log.2.gz"));
  EXPECT_EQ(gunzip(dir / "app.log.1.gz"), "");
}
