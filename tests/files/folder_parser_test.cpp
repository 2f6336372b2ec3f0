// The folder tree of the simulator's disk, read over the gateway's TCP link:
// tree, flat views, filters and lookups, the walk's bounds, and the
// protocol object's deletion checked against the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "files/FilesTestSupport.h"
#include "files/FolderParser.h"
#include "files/FolderTreeService.h"
#include "fuzz/FolderWalkFuzz.h"
#include "fuzz/Mutation.h"
#include "support/CaptureLog.h"

namespace quillon {
namespace {

using sim::DiskStamp;
using sim::Instrument;

constexpr int kRoot = Instrument::kWorkingFolder;

// Bytes of a raw entry with an arbitrary 11-byte name field.
std::string raw_entry(const std::string& name11, unsigned char attribute, std::uint32_t cluster, std::uint32_t size) {
  std::string e = Instrument::fat_entry("X.TXT", attribute == 0x10, cluster, size, {}, attribute);
  for (std::size_t i = 0; i < 11; ++i) e[i] = i < name11.size() ? name11[i] : ' ';
  return e;
}

// The simulator's own disk (A1.RZL, B2.WAV, REC.RZL, DIR1/C3.RZL) plus a
// nested folder, a folder of 300 files, odd and hostile entries and a cycle.
struct RichDisk {
  explicit RichDisk(sim::InstrumentConfig cfg = {}) : link(cfg) {
    auto& s = link.sim();
    sub = s.add_folder(Instrument::kSubFolder, "SUB");
    s.add_file(sub, "D4.DAT", "dddd", DiskStamp{2022, 6, 1, 12, 0, 0});
    s.add_raw_entry(sub, raw_entry("LOOP", 0x10, Instrument::kSubFolder, 0));  // back to DIR1
    many = s.add_folder(kRoot, "MANY");
    for (int i = 0; i < 300; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "F%03d.RZL", i);
      s.add_file(many, name, std::string(1 + i % 5, 'x'), DiskStamp{2020, 1, 1 + i % 28, 0, 0, 0});
    }
    s.add_raw_entry(kRoot, raw_entry("BAD/NAMETXT", 0x20, 900, 10));     // separator in the name
    s.add_raw_entry(kRoot, raw_entry("CTL\x01NAMTXT", 0x20, 901, 10));   // control byte
    s.add_raw_entry(kRoot, raw_entry("\xE5" "GONE   TXT", 0x20, 902, 10));  // deleted
    std::string lfn = raw_entry(std::string("\x41" "A\0B\0C\0D\0E", 11), 0x0F, 0, 0);  // long-name piece
    s.add_raw_entry(kRoot, lfn);
    std::string badDate = raw_entry("BADDATE TXT", 0x20, 903, 10);
    badDate[16] = badDate[17] = 0;  // month 0
    s.add_raw_entry(kRoot, badDate);
    s.add_raw_entry(kRoot, raw_entry("\xC4RGER   TXT", 0x20, 904, 10));  // Latin-1 letter
    s.add_raw_entry(kRoot, raw_entry("NOWHERE", 0x10, 0x10000000, 0));     // no valid cluster
  }
  std::vector<std::string> expected_flat() const {
    std::vector<std::string> out = {"/DIR1/SUB/D4.DAT", "/DIR1/C3.RZL"};
    for (int i = 0; i < 300; ++i) {
      char name[24];
      std::snprintf(name, sizeof name, "/MANY/F%03d.RZL", i);
      out.push_back(name);
    }
    for (const char* f : {"/A1.RZL", "/B2.WAV", "/REC.RZL", "/\xC3\x84RGER.TXT"}) out.push_back(f);
    return out;
  }
  FolderParser parser(FolderWalkLimits limits = {}) {
    limits.sleeper = [](std::chrono::milliseconds) {};
    return FolderParser(kRoot, *link.helper, "", limits, &log);
  }
  std::string serial() const { return *link.helper->serial; }

  test::SimOverTcp link;
  test::CaptureLog log;
  int sub = 0, many = 0;
};

sim::InstrumentConfig with_serial(const std::string& serial) {
  sim::InstrumentConfig cfg;
  cfg.serial = serial;
  return cfg;
}

TEST(FolderParser, FlatViewMatchesTheSimulatorsDisk) {
  RichDisk disk(with_serial("FP1"));
  ASSERT_TRUE(disk.link.helper);
  auto parser = disk.parser();
  std::vector<std::string> paths;
  for (const auto& f : parser.FolderFlat()) paths.push_back(f->onDevicePath());
  EXPECT_EQ(paths, disk.expected_flat());

  auto maps = parser.FolderFlatAsJson();
  ASSERT_EQ(maps.size(), paths.size());
  EXPECT_EQ(maps[0].dump(), R"({"name":"/DIR1/SUB/D4.DAT","size":4,"dateCreated":"2022-06-01 12:00:00","type":"DAT"})");
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(maps[i]["name"], paths[i]);
  // The records carry the simulator's sizes and clusters.
  for (const auto& f : parser.FolderFlat()) {
    if (f->name != "B2.WAV") continue;
    EXPECT_EQ(f->size, 70000);
    EXPECT_EQ(f->path(), "/");
  }
  // The hostile entries left a line each; the walk went on.
  EXPECT_GE(disk.log.count_containing("Skipping directory entry"), 3);
  EXPECT_GE(disk.log.count_containing("leads back to cluster 40"), 1);
  EXPECT_GE(disk.log.count_containing("Error parsing file in folder at address 5 with error:"), 1);
  EXPECT_GE(disk.log.count_containing("no valid first cluster"), 1);
  // MANY's 300 entries and end marker take two reads of 8192 bytes.
  const auto commands = disk.link.sim().commands();
  const std::string many = std::to_string(disk.many);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "#D,r,0," + many + ",0,8192;"), 3);  // three listings, each a walk
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "#D,r,0," + many + ",8192,8192;"), 3);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "#D,r,0," + many + ",16384,8192;"), 0);
}

TEST(FolderParser, TreeViewKeepsEveryFolderAndFiltersFiles) {
  RichDisk disk(with_serial("FP2"));
  auto parser = disk.parser();
  auto tree = parser.FolderTreeAsJson(FileFilter({"dat"}));
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"DIR1", "MANY", "."}));
  EXPECT_EQ(tree["."].size(), 0u);
  EXPECT_EQ(tree["DIR1"]["."].size(), 0u);
  ASSERT_EQ(tree["DIR1"]["SUB"]["."].size(), 1u);
  EXPECT_EQ(tree["DIR1"]["SUB"]["."][0]["name"], "D4.DAT");
  EXPECT_FALSE(tree["DIR1"]["SUB"].contains("LOOP"));

  // A time window of January 2020, days 1 to 3: the files of MANY stamped then.
  auto flat = parser.FolderFlatAsJson(FileFilter({}, "2020-01-01", "2020-01-03"));
  std::size_t expected = 0;
  for (int i = 0; i < 300; ++i) expected += (1 + i % 28) <= 3 ? 1 : 0;
  EXPECT_EQ(flat.size(), expected);
  // A filter that passes nothing still places every record.
  auto none = parser.FolderFlat(FileFilter({"nope"}));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(FolderParser::isFileAvailable(disk.serial(), "/MANY/F299.RZL"));
}

TEST(FolderParser, LookupsSearchOnlyTheCachedTree) {
  RichDisk disk(with_serial("FP3"));
  EXPECT_THROW(FolderParser::isFileAvailable("FP3", "/A1.RZL"), NoFolderTree);
  disk.parser().parseFolder();
  struct Case {
    std::string path;
    bool available;
  };
  const std::vector<Case> cases = {
      {"/DIR1/C3.RZL", true}, {"/DIR1/SUB/D4.DAT", true}, {"/dir1/c3.rzl", false}, {"/C3.RZL", false},
      {"/NOPE/C3.RZL", false}, {"/A1.RZL/X", false},      {"/DIR1/C3.RZL/", false}, {"/./A1.RZL", false},
      {"/A1.RZL", true},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderParser::isFileAvailable("FP3", c.path), c.available) << c.path;

  EXPECT_EQ(FolderParser::getFileFolder("FP3", "/DIR1/C3.RZL"), "DIR1");
  EXPECT_EQ(FolderParser::getFileFolder("FP3", "/DIR1/SUB/D4.DAT"), "SUB");
  EXPECT_EQ(FolderParser::getFileFolder("FP3", "/DIR1/NOPE.TXT"), "DIR1");
  EXPECT_EQ(FolderParser::getFileFolder("FP3", "/A1.RZL"), std::nullopt);
  EXPECT_EQ(FolderParser::getFileFolder("FP3", "/"), std::nullopt);
  EXPECT_THROW(FolderParser::getFileFolder("FP3", "/NOPE/C3.RZL"), FileNotFound);
  EXPECT_THROW(FolderParser::getFileFolder("FP3", "/./A1.RZL"), std::invalid_argument);
  EXPECT_THROW(FolderParser::getFileFolder("FP3", "A1.RZL"), std::invalid_argument);
  EXPECT_EQ(FolderParser::fileFolderAddress("FP3", "/DIR1/SUB/D4.DAT"), disk.sub);
  EXPECT_EQ(FolderParser::fileFolderAddress("FP3", "/DIR1/C3.RZL"), Instrument::kSubFolder);
  EXPECT_EQ(FolderParser::fileFolderAddress("FP3", "/A1.RZL"), std::nullopt);
}

TEST(FolderParser, AnEndingLinkLetsGoOfItsOwnTreeOnly) {
  auto older = std::make_unique<RichDisk>(with_serial("FP6"));
  auto newer = std::make_unique<RichDisk>(with_serial("FP6"));
  for (auto* disk : {older.get(), newer.get()}) disk->link.helper->setFolderTree(std::make_shared<FolderTreeService>());
  older->parser().parseFolder();
  // The same instrument back on a new link walks before the old link ends.
  newer->parser().parseFolder();
  const FolderTree stored = FolderParser::lastParseResult("FP6");
  older.reset();
  EXPECT_EQ(FolderParser::lastParseResult("FP6"), stored);
  EXPECT_TRUE(FolderParser::isFileAvailable("FP6", "/A1.RZL"));
  newer.reset();
  EXPECT_EQ(FolderParser::lastParseResult("FP6"), nullptr);
  EXPECT_THROW(FolderParser::isFileAvailable("FP6", "/A1.RZL"), NoFolderTree);
}

TEST(FolderParser, ANewWalkReplacesTheTreeAndAFailedOneKeepsIt) {
  RichDisk disk(with_serial("FP4"));
  disk.parser().parseFolder();
  // Deleted on the instrument behind the cache's back: the next walk drops it.
  disk.link.sim().handle("#D,d,0,5;");
  disk.link.sim().handle("#D,e,B2.WAV;");
  auto before = FolderParser::lastParseResult("FP4");
  EXPECT_TRUE(FolderParser::isFileAvailable("FP4", "/B2.WAV"));
  disk.parser().parseFolder();
  EXPECT_FALSE(FolderParser::isFileAvailable("FP4", "/B2.WAV"));
  EXPECT_NE(before, FolderParser::lastParseResult("FP4"));

  // Silence on folder reads: a bounded number of tries, then a clear error;
  // the cache keeps the last complete tree.
  auto kept = FolderParser::lastParseResult("FP4");
  disk.link.sim().misbehave({sim::Misbehaviour::Kind::Garbage, "#D,r,0,40,", -1, 3, 5, 2000, "#D,r,0,40,0,0;"});
  FolderWalkLimits limits;
  limits.maxEmptyReads = 3;
  EXPECT_THROW(disk.parser(limits).parseFolder(), std::runtime_error);
  EXPECT_EQ(FolderParser::lastParseResult("FP4"), kept);
  disk.link.sim().behave();

  // A dropped link ends the walk with Disconnected and changes nothing.
  disk.link.sim().misbehave({sim::Misbehaviour::Kind::Drop, "#D,r,0,40,", 1});
  EXPECT_THROW(disk.parser().parseFolder(), Disconnected);
  EXPECT_EQ(FolderParser::lastParseResult("FP4"), kept);
}

TEST(FolderParser, ABlockThatIsNoWholeNumberOfEntriesIsRefusedAsMalformed) {
  RichDisk disk(with_serial("FP9"));
  disk.parser().parseFolder();
  auto kept = FolderParser::lastParseResult("FP9");
  // One whole entry and one byte more: every later entry would shift by one.
  const std::string block = Instrument::fat_entry("X.RZL", false, Instrument::kA1, 10) + "Z";
  sim::Misbehaviour odd;
  odd.kind = sim::Misbehaviour::Kind::Garbage;
  odd.prefix = "#D,r,0," + std::to_string(kRoot) + ",0,";
  odd.garbage = "#D,r,0," + std::to_string(kRoot) + ",0," + std::to_string(block.size()) + ";" + block;
  disk.link.sim().misbehave(odd);
  try {
    disk.parser().parseFolder();
    FAIL() << "a 33-byte block was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Malformed directory block"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("33 bytes"), std::string::npos) << e.what();
  }
  EXPECT_EQ(FolderParser::lastParseResult("FP9"), kept);
  disk.link.sim().behave();
  // Whole entries again: the walk reads the disk as before.
  disk.parser().parseFolder();
  EXPECT_TRUE(FolderParser::isFileAvailable("FP9", "/B2.WAV"));
}

TEST(FolderParser, DepthAndSizeBoundsHold) {
  RichDisk disk(with_serial("FP5"));
  // A chain of 6 folders below the root.
  int at = kRoot;
  for (int i = 0; i < 6; ++i) at = disk.link.sim().add_folder(at, "L" + std::to_string(i));
  disk.link.sim().add_file(at, "DEEP.TXT", "x");
  FolderWalkLimits shallow;
  shallow.maxDepth = 3;
  auto tree = disk.parser(shallow).FolderTreeAsJson();
  EXPECT_TRUE(tree["L0"]["L1"]["L2"].contains("."));
  EXPECT_FALSE(tree["L0"]["L1"]["L2"].contains("L3"));
  EXPECT_GE(disk.log.count_containing("deeper than 3 folders"), 1);

  FolderWalkLimits few;
  few.maxRecords = 50;
  EXPECT_THROW(disk.parser(few).parseFolder(), std::runtime_error);
}

// Seven folders whose listings each name all seven: a walk that follows
// every entry reads thousands of folders; one that remembers what it read
// reads each once.
TEST(FolderParser, AFolderNamedFromSeveralPlacesIsReadOncePerWalk) {
  test::SimOverTcp link(with_serial("FP7"));
  auto& disk = link.sim();
  std::vector<int> folders;
  for (int i = 0; i < 7; ++i) folders.push_back(disk.add_folder(kRoot, "F" + std::to_string(i)));
  for (int holder : folders)
    for (int i = 0; i < 7; ++i)
      disk.add_raw_entry(holder, Instrument::fat_entry("F" + std::to_string(i), true, folders[i], 0));
  test::CaptureLog log;
  FolderWalkLimits limits;
  limits.sleeper = [](std::chrono::milliseconds) {};
  auto tree = FolderParser(kRoot, *link.helper, "", limits, &log).parseFolder();
  const auto commands = disk.commands();
  for (int cluster : folders) {
    SCOPED_TRACE(cluster);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "#D,r,0," + std::to_string(cluster) + ",0,8192;"), 1);
  }
  // Each folder stands once, where the walk first reached it: the root, DIR1
  // and the seven.
  std::function<int(const FolderNode&)> nodes = [&](const FolderNode& n) {
    int count = 1;
    for (const auto& [name, child] : n.folders) count += nodes(*child);
    return count;
  };
  EXPECT_EQ(nodes(*tree), 9);
  EXPECT_NE(tree->folder("F0"), nullptr);
  EXPECT_GE(log.count_containing("was read already in this walk"), 1);
}

std::string repeated_folders_listing() {
  std::string listing;
  for (int i = 0; i < 7; ++i)
    listing += Instrument::fat_entry("F" + std::to_string(i), true, static_cast<std::uint32_t>(100 + i), 0);
  return listing + std::string(32, '\0');
}

// The fuzz body's folder walk: the listing above (every folder of the fake
// disk holds it) and mutations of it read no folder twice.
TEST(FolderWalkFuzzSmoke, ListingsAndMutationsReadEachFolderOnce) {
  const std::string seed = repeated_folders_listing();
  if (const char* root = std::getenv("QUILLON_FUZZ_SEED_DIR")) {
    const auto dir = std::filesystem::path(root) / "corpus_folder_walk";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "seven_folders_named_from_each", std::ios::binary) << seed;
  }
  const auto reads = fuzz::walk_listing(seed);
  EXPECT_EQ(reads.size(), 8u);  // the root and the seven
  for (const auto& [cluster, count] : reads) EXPECT_EQ(count, 1) << cluster;
  std::mt19937 rng(20261227);
  const std::vector<std::string> pieces = {std::string(32, '\0'), seed.substr(0, 32), "\x10", "\xE5", "."};
  for (int i = 0; i < 2000; ++i) {
    const std::string input = fuzz::mutate(seed, rng, pieces);
    for (const auto& [cluster, count] : fuzz::walk_listing(input)) ASSERT_EQ(count, 1) << cluster << " run " << i;
  }
}

TEST(FolderParser, TwoInstrumentsKeepTwoTrees) {
  RichDisk a(with_serial("FPA"));
  sim::InstrumentConfig cfg = with_serial("FPB");
  test::SimOverTcp b(cfg);
  a.parser().parseFolder();
  FolderParser(kRoot, *b.helper).parseFolder();
  EXPECT_TRUE(FolderParser::isFileAvailable("FPA", "/MANY/F000.RZL"));
  EXPECT_FALSE(FolderParser::isFileAvailable("FPB", "/MANY/F000.RZL"));
  EXPECT_TRUE(FolderParser::isFileAvailable("FPB", "/DIR1/C3.RZL"));
}

TEST(FolderTreeService, DeletionChecksNamesAgainstTheRealTree) {
  RichDisk disk(with_serial("FP6"));
  disk.link.helper->setFolderTree(std::make_shared<FolderTreeService>());
  // Not cached yet: the deletion reads the tree, then deletes in the sub-folder.
  EXPECT_EQ(disk.link.helper->deleteFile("/DIR1/SUB/D4.DAT"), true);
  EXPECT_FALSE(disk.link.sim().file_content(disk.sub, "D4.DAT"));
  // A file the disk does not hold is refused before any deletion is sent.
  EXPECT_EQ(disk.link.helper->deleteFile("/DIR1/NOPE.RZL"), std::nullopt);
  EXPECT_EQ(disk.link.helper->deleteFile("/NOFOLDER/C3.RZL"), std::nullopt);
  for (const auto& c : disk.link.sim().commands()) EXPECT_EQ(c.find("#D,e,NOPE"), std::string::npos);
  EXPECT_EQ(disk.link.helper->deleteFile("/MANY/F007.RZL"), true);
  EXPECT_FALSE(disk.link.sim().file_content(disk.many, "F007.RZL"));
}

}  // namespace
}  // namespace quillon
