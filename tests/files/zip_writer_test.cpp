// The streaming ZIP writer: its byte layout, its 4 GiB refusals, and an
// archive of simulator files streamed over the TCP link, read by unzip,
// bsdtar and Python's zipfile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "files/DownloadStepCalculator.h"
#include "files/Downloader.h"
#include "files/FilesTestSupport.h"
#include "files/FolderParser.h"
#include "files/StreamingZipWriter.h"
#include "host/Sha256.h"

namespace quillon {
namespace {

// Keeps each chunk as its own string, so a test can check where the writer splits its output as
// well as the joined bytes. The callback from fn() captures this, so the Sink must stay in place
// and outlive the writer that uses it.
struct Sink {
  std::vector<std::string> chunks;
  StreamingZipWriter::Sink fn() {
    return [this](std::string c) { chunks.push_back(std::move(c)); };
  }
  std::string all() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Reads a little-endian field. The casts to unsigned char stop bytes from 0x80 up being
// sign-extended over the other half. Nothing checks the range, so a caller must know that at + 1
// lies within the string.
unsigned u16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | static_cast<std::uint32_t>(u16(s, at + 2)) << 16; }
// The upper half is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
// undefined.
std::uint64_t u64(const std::string& s, std::size_t at) {
  return u32(s, at) | static_cast<std::uint64_t>(u32(s, at + 4)) << 32;
}

// Returns the first match along PATH, as a shell would. When nothing matches it still returns a
// /usr/bin path, so the caller always has something to run and a missing tool shows up as a failed
// run.
std::string find_program(const std::string& name) {
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / name;
    // An empty PATH element, as in "/bin::/usr/bin", would turn the candidate into a name relative
    // to the current directory, so it is skipped.
    if (!dir.empty() && std::filesystem::exists(candidate)) return candidate.string();
  }
  return "/usr/bin/" + name;
}

TEST(StreamingZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  Sink sink;
  StreamingZipWriter z(sink.fn());
  z.close();
  // The end record is 22 bytes: a 4-byte signature, then 18 bytes of counts, size, offset and
  // comment length, which are all zero without entries.
  EXPECT_EQ(sink.all(), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(StreamingZipWriter, LayoutOfOneEntry) {
  struct Case {
    std::string label;
    std::vector<std::string> data;
    std::size_t total;
    std::vector<std::size_t> chunkSizes;
  };
  // Sizes in order: local header 30, name 5, the data chunks, descriptor 16, central header 46,
  // name 5, end record 22. Without data that makes 124. The third case shows that an empty chunk
  // reaches the sink as a chunk of size 0 and changes neither the total nor the CRC.
  const std::vector<Case> cases = {
      {"no data", {}, 124, {30, 5, 16, 46, 5, 22}},
      {"abc in one chunk", {"abc"}, 127, {30, 5, 3, 16, 46, 5, 22}},
      {"abc in three chunks", {"a", "", "bc"}, 127, {30, 5, 1, 0, 2, 16, 46, 5, 22}},
  };
  for (const auto& c : cases) {
    Sink sink;
    StreamingZipWriter z(sink.fn());
    z.start_file("a.txt");
    for (const auto& d : c.data) z.write_chunk(d);
    z.end_file();
    z.close();
    const std::string a = sink.all();
    // This must be an ASSERT: the reads below index at offsets derived from the total and would
    // run past a shorter archive.
    ASSERT_EQ(a.size(), c.total) << c.label;
    std::vector<std::size_t> sizes;
    for (const auto& ch : sink.chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.chunkSizes) << c.label;
    const std::size_t dataLen = c.total - 124;
    // 35 is the local header plus the name, 51 the central header plus the name. For "abc":
    // descriptor at 38, central directory at 54, end record at 105, and 105 + 22 = 127.
    const std::size_t descriptor = 35 + dataLen, central = descriptor + 16, end = central + 51;
    EXPECT_EQ(u32(a, 0), LOCAL_FILE_HEADER_SIG);
    // Bit 3 (0x0008) says that CRC and sizes follow the data, since they are unknown when the
    // header is sent; bit 11 (0x0800) marks the name as UTF-8.
    EXPECT_EQ(u16(a, 6), 0x0808u) << "data descriptor and UTF-8 name flags";
    EXPECT_EQ(u32(a, 10), 0u) << "no time or date";
    EXPECT_EQ(u32(a, descriptor), DATA_DESCRIPTOR_SIG);
    EXPECT_EQ(u32(a, descriptor + 4), dataLen ? 0x352441C2u : 0u) << "CRC-32 of abc";
    EXPECT_EQ(u32(a, descriptor + 8), dataLen);
    EXPECT_EQ(u32(a, central), CENTRAL_DIR_SIG);
    EXPECT_EQ(u16(a, central + 8), 0x0808u);
    EXPECT_EQ(u32(a, central + 12), 0u);
    EXPECT_EQ(u32(a, central + 42), 0u) << "local header offset";
    EXPECT_EQ(u32(a, end), END_CENTRAL_DIR_SIG);
    EXPECT_EQ(u32(a, end + 12), 51u) << "central directory size";
    EXPECT_EQ(u32(a, end + 16), central) << "central directory offset";
  }
}

// The writer has to count its own bytes: offsets taken from what the sink still holds would be
// wrong once the sink is emptied.
TEST(StreamingZipWriter, OffsetsSurviveADrainedSinkAndNamesStayUtf8) {
  std::vector<std::string> kept;
  std::size_t received = 0;
  StreamingZipWriter z([&](std::string c) {
    received += c.size();
    kept.push_back(std::move(c));
  });
  z.start_file("one.bin");
  z.write_chunk(std::string(100, 'x'));
  z.end_file();
  // After this, kept[0] and kept[1] are the second entry's header and name.
  kept.clear();  // the transport took everything so far
  z.start_file("\xC3\x84rger/zwei.txt");
  EXPECT_EQ(kept.front().size(), 30u);
  // The name has 14 characters, but its first letter takes two bytes in UTF-8.
  EXPECT_EQ(u16(kept.front(), 26), 15u) << "name length in UTF-8 bytes";
  EXPECT_EQ(kept[1], "\xC3\x84rger/zwei.txt");
  z.end_file();
  EXPECT_EQ(z.offset(), received);
  // The first entry takes 153 bytes and the second, without data, 61, so the offset is 214.
  EXPECT_EQ(z.offset(), 30 + 7 + 100 + 16 + 30 + 15 + 16u);
}

// Each check has to come before any output, because bytes already handed to the sink cannot be
// taken back.
TEST(StreamingZipWriter, RefusalsSendNothing) {
  Sink sink;
  StreamingZipWriter z(sink.fn());
  // 0xFF cannot occur in valid UTF-8.
  EXPECT_THROW(z.start_file(std::string("bad\xFF", 4)), std::invalid_argument);
  // Entry names must be relative, use forward slashes and have no empty, "." or ".." part; "DIR/"
  // fails because its last part is empty.
  for (const std::string unsafe : {"", "/abs.txt", "../up.txt", "DIR/../x", "DIR//x", "./x", "DIR/", "a\\b", "a\x01"})
    EXPECT_THROW(z.start_file(unsafe), std::invalid_argument) << unsafe;
  // The header stores the name length in 16 bits, so 65535 bytes is the format's maximum.
  EXPECT_THROW(z.start_file(std::string(70000, 'n')), ZipLimitError);
  EXPECT_THROW(z.start_file("big.bin", 0x100000000ull), ZipLimitError);
  // The subtracted numbers are the local header, the 8-byte name and the descriptor. With the
  // extra 1 the entry would end at 0x100000000, which no longer fits a 32-bit offset.
  EXPECT_THROW(z.start_file("edge.bin", 0xFFFFFFFFull - 30 - 8 - 16 + 1), ZipLimitError);
  // Also shows that the refused start_file calls above left no entry open.
  EXPECT_THROW(z.write_chunk("x"), std::logic_error);
  EXPECT_THROW(z.end_file(), std::logic_error);
  EXPECT_TRUE(sink.chunks.empty());
  // One byte less than the refused size, so the entry ends exactly at 0xFFFFFFFF and is accepted.
  // The two chunks are the header and the name, and the writer still works after all the refusals.
  z.start_file("fits.bin", 0xFFFFFFFFull - 30 - 8 - 16);
  EXPECT_EQ(sink.chunks.size(), 2u);
}

// No size is declared here, so the limit has to be enforced chunk by chunk. The sink only counts,
// which keeps almost 4 GiB out of memory.
TEST(StreamingZipWriter, AnEntryIsRefusedBeforeItsDataPasses4GiB) {
  std::uint64_t sent = 0;
  StreamingZipWriter z([&](std::string c) { sent += c.size(); });
  z.start_file("huge.bin");
  const std::string block(16 << 20, 'z');
  std::uint64_t written = 0;
  try {
    for (;;) {
      z.write_chunk(block);
      // Raised only after write_chunk returns, so the refused block is not counted. 255 blocks of
      // 16 MiB fit; the 256th would bring the data to exactly 2^32 bytes, one more than a 32-bit
      // size can hold.
      written += block.size();
    }
  } catch (const ZipLimitError&) {
  }
  EXPECT_LE(written, 0xFFFFFFFFull);
  EXPECT_GT(written + block.size(), 0xFFFFFFFFull);
  EXPECT_EQ(sent, 30 + 8 + written) << "the refused chunk was not sent";
}

// The length computed before the first byte is the length the writer then
// writes, and archives past 4 GiB are refused from their sizes alone.
TEST(StreamingZipWriter, PlannedLengthOfStoredArchivesIsExact) {
  using Plan = std::vector<StreamingZipWriter::PlannedEntry>;
  // An entry costs 92 bytes plus twice its name length plus its data, and the end record adds 22.
  // The third plan gives 105 + 70112 + 103 + 22 = 70342; it also repeats a name, and both entries
  // count.
  for (const Plan& plan : {Plan{}, Plan{{"a.txt", 0}}, Plan{{"a.txt", 3}, {"DIR/\xC3\x84.RZL", 70000}, {"a.txt", 1}}}) {
    Sink sink;
    StreamingZipWriter z(sink.fn());
    for (const auto& e : plan) {
      z.start_file(e.filename, e.size);
      z.write_chunk(std::string(e.size, 'x'));
      z.end_file();
    }
    z.close();
    EXPECT_EQ(StreamingZipWriter::stored_archive_size(plan), sink.all().size()) << plan.size();
  }
  // One 3 GiB file fits, but two together pass the limit although each is small enough alone. Only
  // sizes are passed, so no data is needed.
  const std::uint64_t three = 3ull << 30;
  EXPECT_THROW(StreamingZipWriter::stored_archive_size({{"A.WAV", three}, {"B.WAV", three}}), ZipLimitError);
  EXPECT_THROW(StreamingZipWriter::stored_archive_size({{"A.WAV", 1ull << 32}}), ZipLimitError);
  EXPECT_NO_THROW(StreamingZipWriter::stored_archive_size({{"A.WAV", three}}));
}

// A copy on disk read part by part into an entry; one cut short throws after
// the bytes it had and leaves no descriptor.
TEST(StreamingZipWriter, AddFileWithAnExpectedSizeReadsExactlyThatOrThrows) {
  test::TempDir dir;
  const auto file = dir / "copy.bin";
  // 600 KiB is more than two 256 KiB parts, so a correct read takes at least three.
  test::write_file(file, std::string(600 * 1024, 'q'));
  Sink whole;
  StreamingZipWriter z(whole.fn());
  z.add_file(file, "copy.bin", 600 * 1024);
  z.close();
  EXPECT_EQ(whole.all().size(), StreamingZipWriter::stored_archive_size({{"copy.bin", 600 * 1024}}));
  std::size_t largest = 0;
  for (const auto& c : whole.chunks) largest = std::max(largest, c.size());
  EXPECT_LE(largest, 256u * 1024) << "the copy was not read in parts";

  Sink cut;
  StreamingZipWriter short_(cut.fn());
  EXPECT_THROW(short_.add_file(file, "copy.bin", 700 * 1024), std::runtime_error);
  // Header, name and the 600 KiB that existed; a 16-byte descriptor would make the total larger.
  EXPECT_EQ(cut.all().size(), 30 + 8 + 600u * 1024);
}

// Three simulator files read over the TCP link at HIGH priority, streamed
// part by part into one archive, then read by three standard tools.
TEST(StreamingZipWriter, SimulatorFilesStreamIntoAnArchiveStandardToolsRead) {
  sim::InstrumentConfig cfg;
  cfg.serial = "ZIP1";
  test::SimOverTcp link(cfg);
  ASSERT_TRUE(link.helper);
  const int sub = link.sim().add_folder(sim::Instrument::kSubFolder, "\xC4" "X");  // decodes to "ÄX"
  link.sim().add_file(sub, "E5.RZL", sim::Instrument::file_content_for("E5.RZL", 9001));
  // The files must be in the simulator before this walk. The parser is a temporary; findFile below
  // looks the records up by serial and path without it.
  FolderParser(sim::Instrument::kWorkingFolder, *link.helper).parseFolder();
  DownloaderSettings settings;
  settings.dsc = std::make_shared<DownloadStep>(8192);
  // Pauses taken through the sleeper cost the test no time.
  settings.sleeper = [](std::chrono::milliseconds) {};
  Downloader downloader(settings);

  test::TempDir dir;
  const auto archive = dir.path() / "three.zip";
  std::string bytes;
  StreamingZipWriter z([&](std::string c) { bytes += c; });
  // The expected contents come straight from the simulator, not over the link, so they are an
  // independent reference for the downloaded bytes.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/B2.WAV", *link.sim().file_content(sim::Instrument::kWorkingFolder, "B2.WAV")},
      {"/DIR1/C3.RZL", *link.sim().file_content(sim::Instrument::kSubFolder, "C3.RZL")},
      {"/DIR1/\xC3\x84X/E5.RZL", *link.sim().file_content(sub, "E5.RZL")},
  };
  for (const auto& [path, content] : files) {
    auto record = FolderParser::findFile("ZIP1", path);
    ASSERT_TRUE(record) << path;
    // The leading slash is dropped because the writer refuses absolute names.
    z.start_file(path.substr(1), static_cast<std::uint64_t>(record->size));
    TransferOptions o;
    o.collect = false;
    // Writes into the open entry, so the download has to run between start_file and end_file.
    o.stepCallback = [&](const std::string& part) { z.write_chunk(part); };
    downloader.downloadByPath(path, "ZIP1", *link.helper, o);
    z.end_file();
  }
  z.close();
  // Saved only after close(), which writes the central directory that the tools rely on.
  test::write_file(archive, bytes);

  auto [unzipStatus, unzipOut] = test::run_tool({find_program("unzip"), "-t", archive.string()});
  EXPECT_EQ(unzipStatus, 0) << unzipOut;
  EXPECT_NE(unzipOut.find("No errors detected"), std::string::npos) << unzipOut;

  auto [tarStatus, tarOut] = test::run_tool({find_program("bsdtar"), "-tvf", archive.string()});
  EXPECT_EQ(tarStatus, 0) << tarOut;
  EXPECT_NE(tarOut.find("DIR1/C3.RZL"), std::string::npos) << tarOut;
  EXPECT_NE(tarOut.find("70000"), std::string::npos) << tarOut;

  // Python checks every CRC and prints name, size and a digest per entry.
  const std::string script =
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    assert i.flag_bits & 0x800\n"
      "    print(i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest())\n";
  test::write_file(dir.path() / "check.py", script);
  auto [pyStatus, pyOut] = test::run_tool({find_program("python3"), (dir.path() / "check.py").string(), archive.string()});
  ASSERT_EQ(pyStatus, 0) << pyOut;
  std::string expected;
  // Expected lines follow the order in which the entries were written, which infolist() keeps.
  for (const auto& [path, content] : files)
    expected += path.substr(1) + " " + std::to_string(content.size()) + " " + sha256_hex(content) + "\n";
  EXPECT_EQ(pyOut, expected);
}

// The deflated style: files from disk, read back by Python's zipfile, and the
// ZIP64 fields that let any size through.
TEST(StreamingZipWriter, DeflatedZip64EntriesFromFilesReadBackWhole) {
  test::TempDir dir;
  std::string varied;
  // Repeatable text that varies yet compresses, being mostly digits. The largest product, 39999 *
  // 7919, is about 317 million and fits an int.
  for (int i = 0; i < 40000; ++i) varied += std::to_string(i * 7919 % 10007) + (i % 13 ? "," : "\n");
  struct Row {
    std::string name;
    std::string content;
  };
  const std::vector<Row> rows = {{"empty.log", ""}, {"short.log", "one line\n"}, {"sub/long.log", varied}};
  for (const Row& row : rows) {
    std::filesystem::create_directories((dir.path() / "in" / row.name).parent_path());
    test::write_file(dir.path() / "in" / row.name, row.content);
  }
  Sink sink;
  StreamingZipWriter z(sink.fn(), StreamingZipWriter::Style::DeflatedZip64);
  for (const Row& row : rows) z.add_file(dir.path() / "in" / row.name, row.name);
  z.close();
  const std::string a = sink.all();

  // First entry: ZIP64 local header with zero sizes, deflated, dated.
  EXPECT_EQ(u32(a, 0), LOCAL_FILE_HEADER_SIG);
  EXPECT_EQ(u16(a, 4), 45u) << "version needed for ZIP64";
  EXPECT_EQ(u16(a, 6), 0x0808u);
  EXPECT_EQ(u16(a, 8), 8u) << "deflated";
  const ZipTime dated = zip_time_of(dir.path() / "in" / "empty.log");
  EXPECT_EQ(u16(a, 10), dated.time);
  EXPECT_EQ(u16(a, 12), dated.date);
  // All ones in the 32-bit size field sends the reader to the ZIP64 extra field.
  EXPECT_EQ(u32(a, 18), 0xFFFFFFFFu);
  // Two bytes of id, two of length and two 8-byte sizes. The field starts after the 30-byte header
  // and the 9-byte name "empty.log".
  EXPECT_EQ(u16(a, 28), 20u) << "ZIP64 extra field";
  EXPECT_EQ(u16(a, 30 + 9), 0x0001u);
  // The end: ZIP64 end record, its locator, then the classic end record.
  const std::size_t end = a.size() - 22, locator = end - 20, end64 = locator - 56;
  EXPECT_EQ(u32(a, end), END_CENTRAL_DIR_SIG);
  EXPECT_EQ(u32(a, locator), 0x07064B50u);
  EXPECT_EQ(u64(a, locator + 8), end64);
  EXPECT_EQ(u32(a, end64), 0x06064B50u);
  EXPECT_EQ(u64(a, end64 + 32), rows.size());
  const std::uint64_t central = u64(a, end64 + 48);
  EXPECT_EQ(u32(a, central), CENTRAL_DIR_SIG);
  EXPECT_EQ(u16(a, central + 4), 0x031Eu) << "made by Unix";
  // The upper 16 bits hold the Unix mode: 0100000 for a regular file plus 0644.
  EXPECT_EQ(u32(a, central + 38), 0100644u << 16) << "a plain rw-r--r-- file";
  EXPECT_LT(a.size(), varied.size()) << "the long file is compressed";

  const auto archive = dir.path() / "archive.zip";
  test::write_file(archive, a);
  const std::string script =
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    assert i.compress_type == zipfile.ZIP_DEFLATED\n"
      "    print(i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest())\n";
  test::write_file(dir.path() / "check.py", script);
  auto [status, out] = test::run_tool({find_program("python3"), (dir.path() / "check.py").string(), archive.string()});
  ASSERT_EQ(status, 0) << out;
  std::string expected;
  for (const Row& row : rows)
    expected += row.name + " " + std::to_string(row.content.size()) + " " + sha256_hex(row.content) + "\n";
  EXPECT_EQ(out, expected);
  auto [unzipStatus, unzipOut] = test::run_tool({find_program("unzip"), "-t", archive.string()});
  EXPECT_EQ(unzipStatus, 0) << unzipOut;
}

TEST(StreamingZipWriter, DeflatedStyleHasNoFourGiBRefusalsButKeepsNameRules) {
  Sink sink;
  StreamingZipWriter z(sink.fn(), StreamingZipWriter::Style::DeflatedZip64);
  // The default style refuses this same size. The entry is then closed without data, so here the
  // declared size is not held against what was written.
  EXPECT_NO_THROW(z.start_file("big.bin", 0x100000000ull));
  z.end_file();
  EXPECT_THROW(z.start_file("../up.log"), std::invalid_argument);
  EXPECT_THROW(z.add_file("/nonexistent/file.log", "file.log"), std::runtime_error);
  // Only big.bin counts; neither the refused name nor the missing source file added an entry.
  EXPECT_EQ(z.entries(), 1u);
}

}  // namespace
}  // namespace quillon
