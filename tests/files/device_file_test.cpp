// File records, directory entry decoding and the file filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/DeviceFile.h"
#include "files/FileFactory.h"
#include "files/FileFilter.h"

namespace quillon {
namespace {

// Checks how a 32-byte directory entry becomes a file record, how records print and compare, and
// which of them a filter lets through. This helper builds the raw entry, padding the name fields
// with blanks and storing numbers low byte first, so that the factory tests can call parseBytes
// without a disk. The other tests build their records or names directly and set a folder path
// where one matters. Tables of cases put a label or the input into the failure message, so a
// failing row can be found.
std::string entry(const std::string& base8, const std::string& ext3, unsigned char attribute, unsigned time,
                  unsigned date, unsigned cluster, unsigned size) {
  std::string e(32, '\0');
  for (std::size_t i = 0; i < 8; ++i) e[i] = i < base8.size() ? base8[i] : ' ';
  for (std::size_t i = 0; i < 3; ++i) e[8 + i] = i < ext3.size() ? ext3[i] : ' ';
  e[11] = static_cast<char>(attribute);
  e[14] = static_cast<char>(time & 0xFF);
  e[15] = static_cast<char>(time >> 8);
  e[16] = static_cast<char>(date & 0xFF);
  e[17] = static_cast<char>(date >> 8);
  // The cluster number is stored in two halves, the high 16 bits here and the low 16 bits at bytes
  // 26 and 27. For 0x10020 the halves are 1 and 0x20, which must decode to 65536 + 32 = 65568.
  e[20] = static_cast<char>((cluster >> 16) & 0xFF);
  e[21] = static_cast<char>((cluster >> 24) & 0xFF);
  e[26] = static_cast<char>(cluster & 0xFF);
  e[27] = static_cast<char>((cluster >> 8) & 0xFF);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  return e;
}

// Hours take the top 5 bits, minutes the next 6, and the low 5 hold half the seconds: 5, 6 and 4,
// where 4 stands for 8 seconds.
constexpr unsigned kTime = 0x28C4;  // 05:06:08
// Years since 1980 take the top 7 bits, the month 4 and the day 5: 41, 3 and 4.
constexpr unsigned kDate = 0x5264;  // 2021-03-04

TEST(DeviceFile, ExtensionOnlyForExactlyOneDot) {
  // One dot is not enough by itself: "A." and "." have nothing after it, so their extension is
  // empty as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.TXT", "TXT"}, {"README", ""}, {"A.B.C", ""}, {".", ""}, {"..", ""}, {"A.", ""}};
  for (const auto& [name, ext] : cases) EXPECT_EQ(DeviceFile(name).extension, ext) << name;
}

TEST(DeviceFile, DefaultsAndTextForms) {
  DeviceFile empty;
  EXPECT_EQ(empty.text(), "File:  size: 0, created at: 1900-01-01 00:00:00");
  EXPECT_EQ(empty._address, -1);
  EXPECT_FALSE(empty.isFolder());
  EXPECT_EQ(empty.path(), "");
  DeviceFile a("A.TXT", 1024, FileTime{2021, 3, 4, 5, 6, 8}, 77);
  EXPECT_EQ(a.text(), "File: A.TXT size: 1024, created at: 2021-03-04 05:06:08");
  EXPECT_EQ(a.shortText(), "A.TXT");
  EXPECT_EQ(FileTime({1, 1, 1, 0, 0, 0}).text(), "0001-01-01 00:00:00");
}

TEST(DeviceFile, EqualityByPathTextOrName) {
  struct Case {
    std::string folder;
    std::string text;
    bool equal;
  };
  // Either the bare name or the full joined path matches. A leading slash counts as part of the
  // path, so "/DIR" and "DIR" differ, and the root joins without doubling its slash.
  const std::vector<Case> cases = {
      {"/DIR", "/DIR/A.TXT", true}, {"/DIR", "A.TXT", true},     {"/DIR", "DIR/A.TXT", false},
      {"/DIR", "/A.TXT", false},    {"DIR", "DIR/A.TXT", true},  {"DIR", "/DIR/A.TXT", false},
      {"", "A.TXT", true},          {"/", "/A.TXT", true},       {"/", "A.TXT", true},
  };
  for (const auto& c : cases) {
    DeviceFile f("A.TXT");
    f.setPath(c.folder);
    EXPECT_EQ(f.matches(c.text), c.equal) << c.folder << " vs " << c.text;
  }
}

TEST(DeviceFile, ParentFoldersJoinAsComponents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/A", "/A/B/N.TXT"}, {"/", "/B/N.TXT"}, {"", "B/N.TXT"}, {"A", "A/B/N.TXT"}};
  for (const auto& [start, expected] : cases) {
    DeviceFile f("N.TXT");
    f.setPath(start);
    // The new folder goes at the end of the path, next to the file name, and an empty start stays
    // relative.
    f.addParentFolder("B");
    EXPECT_EQ(f.onDevicePath(), expected) << start;
  }
}

TEST(DeviceFile, RecordsEqualByNameAndClusterOnly) {
  DeviceFile a("A.TXT", 1, FileTime{2021, 1, 1, 0, 0, 0}, 9);
  DeviceFile b("A.TXT", 2, FileTime{2022, 1, 1, 0, 0, 0}, 9);
  b.setPath("/X");
  DeviceFile c("A.TXT", 1, FileTime{2021, 1, 1, 0, 0, 0}, 10);
  // Size, date and path all differ here; name and cluster alone decide.
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  // The hash leaves the cluster out, so unequal records may share one. Equal records still hash
  // alike, which hashed containers rely on.
  EXPECT_EQ(a.hash(), c.hash());
  NoneFile n1, n2;
  EXPECT_TRUE(n1 == n2);
  EXPECT_FALSE(n1.exists());
  EXPECT_EQ(n1.text(), "None file");
  EXPECT_EQ(n1.shortText(), "None");
  EXPECT_EQ(n1.creationDate.text(), "0001-01-01 00:00:00");
}

TEST(DeviceFile, StoreRowComparedByPathSizeThenDate) {
  DeviceFile f("A.TXT", 10, FileTime{2021, 3, 4, 5, 6, 8}, 9);
  f.setPath("/DIR");
  EXPECT_TRUE(f.matchesStoreRow("/DIR/A.TXT", 10, "2021-03-04 05:06:08"));
  EXPECT_FALSE(f.matchesStoreRow("/DIR/A.TXT", 10, "2021-03-04 05:06:10"));
  // The size differs, so the answer comes before the date text is parsed; parsing this text would
  // throw, as the fraction of a second does below.
  EXPECT_FALSE(f.matchesStoreRow("/DIR/A.TXT", 11, "not read at all"));
  EXPECT_FALSE(f.matchesStoreRow("/A.TXT", 10, "2021-03-04 05:06:08"));
  EXPECT_THROW(f.matchesStoreRow("/DIR/A.TXT", 10, "2021-03-04 05:06:08.000001"), std::invalid_argument);
}

TEST(DeviceFile, AsDictJoinsThePrefixAsGiven) {
  DeviceFile f("A.TXT", 5, FileTime{2021, 3, 4, 5, 6, 8}, 9);
  EXPECT_EQ(f.asDict("/DIR/").dump(), R"({"name":"/DIR/A.TXT","size":5,"dateCreated":"2021-03-04 05:06:08","type":"TXT"})");
  EXPECT_EQ(f.asDict()["name"], "A.TXT");
  // The prefix is put in front as plain text, so a caller that wants a separator must supply it.
  EXPECT_EQ(f.asDict("/DIR")["name"], "/DIRA.TXT");
}

TEST(FileFactory, DecodesNamesSizesClustersAndFolders) {
  struct Case {
    std::string label, bytes, name;
    long long size, cluster;
    bool folder;
  };
  // An entry of size 0 loses its type, so "A" remains, while a blank type on a non-empty file
  // leaves "A." with its dot. Attribute 0x10 marks a folder, but 0x30 does not. In the last row
  // the bytes A0 and 85 are dropped like blanks and C4 becomes the two UTF-8 bytes C3 84.
  const std::vector<Case> cases = {
      {"file", entry("A", "TXT", 0x20, kTime, kDate, 0x10020, 1024), "A.TXT", 1024, 65568, false},
      {"empty file drops its type", entry("A", "TXT", 0x20, kTime, kDate, 3, 0), "A", 0, 3, false},
      {"blank type keeps the dot", entry("A", "   ", 0x20, kTime, kDate, 3, 1024), "A.", 1024, 3, false},
      {"inner blank removed", entry("MY FILE", "TXT", 0x20, kTime, kDate, 3, 1), "MYFILE.TXT", 1, 3, false},
      {"folder", entry("DIR", "", 0x10, kTime, kDate, 40, 0), "DIR", 0, 40, true},
      {"folder and archive bits is a file", entry("DIR", "", 0x30, kTime, kDate, 40, 0), "DIR", 0, 40, false},
      {"dot entry", entry(".", "", 0x10, kTime, kDate, 40, 0), ".", 0, 40, true},
      {"high bytes as Latin-1", entry("\xC4\xA0X\x85", "", 0x20, kTime, kDate, 1, 0), "\xC3\x84X", 0, 1, false},
  };
  FileFactory f;
  for (const auto& c : cases) {
    auto rec = f.parseBytes(c.bytes);
    EXPECT_EQ(rec->name, c.name) << c.label;
    EXPECT_EQ(rec->size, c.size) << c.label;
    EXPECT_EQ(rec->_address, c.cluster) << c.label;
    EXPECT_EQ(rec->isFolder(), c.folder) << c.label;
  }
}

TEST(FileFactory, TimeStampsMustBeCalendarMoments) {
  struct Case {
    unsigned date, time;
    std::string text;  // empty: the decoding fails
  };
  // 0xBF7D holds 29 in its seconds field and gives 58, while 0xBF7E holds 30 and would give 60.
  // 0x285D is 29 February 2000, a leap year, but 0x025D is the same day in 1981. Date 0 has month
  // 0, and 0xFFFF has month 15.
  const std::vector<Case> cases = {
      {0x5264, 0x28C4, "2021-03-04 05:06:08"}, {0x0021, 0x0000, "1980-01-01 00:00:00"},
      {0x0021, 0xBF7D, "1980-01-01 23:59:58"}, {0x0021, 0xBF7E, ""},
      {0x285D, 0x0000, "2000-02-29 00:00:00"}, {0x025D, 0x0000, ""},
      {0x0000, 0x0000, ""},                    {0xFFFF, 0x0000, ""},
  };
  FileFactory f;
  for (const auto& c : cases) {
    const auto bytes = entry("A", "TXT", 0x20, c.time, c.date, 1, 1);
    if (c.text.empty()) {
      EXPECT_THROW(f.parseBytes(bytes), std::invalid_argument) << std::hex << c.date << " " << c.time;
    } else {
      EXPECT_EQ(f.parseBytes(bytes)->creationDate.text(), c.text);
    }
  }
  // A deleted entry is not read further, even with a broken time stamp.
  auto deleted = entry("\xE5" "A", "TXT", 0x20, 0xFFFF, 0xFFFF, 1, 1);
  EXPECT_FALSE(f.parseBytes(deleted)->exists());
  // An entry cut to 20 bytes throws instead of giving a partly filled record.
  EXPECT_THROW(f.parseBytes(std::string(20, 'A')), std::out_of_range);
}

TEST(FileFactory, NamesThatCannotNameAFile) {
  // The explicit length keeps the NUL byte inside the string. C2 81 is a control character in
  // UTF-8, whereas C3 84 is a letter and passes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"A1.RZL", true}, {"A/B", false}, {"A\\B", false}, {std::string("A\0B", 3), false}, {"A\x01", false},
      {"A\x7F", false}, {"A\xC2\x81", false}, {"\xC3\x84", true}, {".", false}, {"..", false}, {"", false}};
  for (const auto& [name, ok] : cases) EXPECT_EQ(entry_name_problem(name).empty(), ok) << name;
}

TEST(FileFilter, TypesAndTimeWindow) {
  auto rec = [](const std::string& name, FileTime t) { return DeviceFile(name, 1, t, 1); };
  const FileTime day{2021, 3, 4, 0, 0, 0};
  const FileTime later{2021, 3, 4, 10, 0, 0};
  struct Case {
    std::string label;
    FileFilter filter;
    DeviceFile file;
    bool passes;
  };
  std::vector<Case> cases;
  cases.push_back({"default passes the earliest", FileFilter(), rec("A.TXT", {1980, 1, 1, 0, 0, 0}), true});
  // This is the last moment the packed format can hold: 1980 + 127 years, and 29 two-second steps.
  cases.push_back({"default passes the latest", FileFilter(), rec("DIR", {2107, 12, 31, 23, 59, 58}), true});
  cases.push_back({"types lower-cased", FileFilter({"RZL", "Wav"}), rec("A.WAV", day), true});
  cases.push_back({"type rzl matches RZL", FileFilter({"rzl"}), rec("A.RZL", day), true});
  cases.push_back({"no extension fails a type", FileFilter({"txt"}), rec("A", day), false});
  // Two dots leave the record without an extension, so there is nothing for the type to match.
  cases.push_back({"two dots fail a type", FileFilter({"txt"}), rec("A.B.TXT", day), false});
  cases.push_back({"dotted type matches nothing", FileFilter({".txt"}), rec("A.TXT", day), false});
  cases.push_back({"start bound included", FileFilter({}, "2021-03-04"), rec("A.TXT", day), true});
  // An end date without a time means midnight at its start, so 10:00 on that day is already
  // outside.
  cases.push_back({"end bound is the first moment", FileFilter({}, "2021-03-04", "2021-03-04"), rec("A", later), false});
  cases.push_back({"same day passes midnight", FileFilter({}, "2021-03-04", "2021-03-04"), rec("A", day), true});
  cases.push_back({"one trailing blank completes", FileFilter({}, "2021-03-04 "), rec("A", day), true});
  cases.push_back({"short fields read", FileFilter({}, "2021-03-04 5:6:8"), rec("A", later), true});
  // A reversed window is accepted by the constructor, and this record fails it.
  cases.push_back({"start after end", FileFilter({}, "2022-01-01", "2021-01-01"), rec("A", day), false});
  for (const auto& c : cases) EXPECT_EQ(c.filter(c.file), c.passes) << c.label;
}

TEST(FileFilter, DatesThatDoNotRead) {
  // The constructor itself throws, before a file is tested. Month and day need two digits here,
  // although the time fields may be short as in "5:6:8".
  for (const std::string bad : {"2021-3-4", " 2021-03-04", "2021-13-01 00:00:00", "2021-02-30 00:00:00",
                                "2021-03-04 00:00:60", "2021-03-04T00:00:00", "21-03-04 00:00:00"})
    EXPECT_THROW(FileFilter({}, bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace quillon
