// Identity record and its display name from the subtype table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Device/info/DeviceInfo.h"
#include "Measurement/MeasurementTestUtil.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// The subtype table is shared by the whole process, so each test puts back the one it found;
// otherwise its names would leak into later tests.
class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DeviceInfo::type_map(); }
  // The saved pointer is null if no table had been set; an empty object then stands in, and names
  // fall back to the type.
  void TearDown() override { DeviceInfo::set_type_map(saved_ ? *saved_ : Json::object()); }
  std::shared_ptr<const Json> saved_;
};

TEST_F(DeviceInfoTest, DisplayNameFromTheTable) {
  DeviceInfo::set_type_map(Json{{"875", {{"2", "Sound meter Pro"}, {"3", ""}}}, {"410", {{"1", "Vibration meter"}}}});
  struct Case {
    const char* type;
    const char* subtype;
    const char* name;
  };
  // Type and subtype must match the table's keys exactly, with no trimming or number parsing:
  // "0875" and " 2" find nothing. The fallback repeats the type as given, so "875 " keeps its
  // trailing space.
  const Case cases[] = {
      {"875", "2", "Sound meter Pro"}, {"875", "1", "RZ 875"}, {"875", "3", "RZ 875"},  // empty name falls back
      {"410", "1", "Vibration meter"}, {"740", "1", "RZ 740"}, {"875 ", "2", "RZ 875 "},
      {"0875", "2", "RZ 0875"},        {"875", " 2", "RZ 875"}, {"", "", "RZ "},
  };
  for (const auto& c : cases) {
    DeviceInfo d({.serial = "1", .type = c.type, .subtype = c.subtype});
    EXPECT_EQ(d.name, c.name) << c.type << "/" << c.subtype;
    EXPECT_EQ(d.firmware, "");
    EXPECT_EQ(d.deviceName, "");
    EXPECT_EQ(d.memorySize, "");
  }
  DeviceInfo empty;
  EXPECT_EQ(empty.serial, "");
  EXPECT_EQ(empty.type, "");
  EXPECT_EQ(empty.name, "RZ ");
  // Positional form in the record's own order, subtype last.
  DeviceInfo positional("9", "875", "1.2", "Mine", "8G", "2");
  EXPECT_EQ(positional.firmware, "1.2");
  EXPECT_EQ(positional.deviceName, "Mine");
  EXPECT_EQ(positional.memorySize, "8G");
  EXPECT_EQ(positional.subtype, "2");
  EXPECT_EQ(positional.name, "Sound meter Pro");
}

TEST_F(DeviceInfoTest, TableMemberThatIsNotAnObjectFails) {
  DeviceInfo::set_type_map(Json{{"410", "broken"}});
  // The broken member is noticed only when its own type is looked up; 740 is not in the table and
  // still gets its fallback name.
  EXPECT_THROW(DeviceInfo({.type = "410", .subtype = "1"}), std::runtime_error);
  EXPECT_EQ(DeviceInfo({.type = "740"}).name, "RZ 740");
}

TEST_F(DeviceInfoTest, LoadingTheAssetFile) {
  DeviceInfo::load_type_map(test::source_dir() / "assets" / "subtypeMap.json");
  ASSERT_TRUE(DeviceInfo::type_map()->is_object());
  EXPECT_EQ(DeviceInfo({.type = "875", .subtype = "2"}).name, "RZ 875 Pro");

  test::TempDir dir;
  // Three ways to fail: no file, JSON that breaks off, and valid JSON whose top level is a list
  // instead of an object.
  EXPECT_THROW(DeviceInfo::load_type_map(dir / "missing.json"), std::exception);
  test::write_file(dir / "bad.json", "{\"410\": ");
  EXPECT_THROW(DeviceInfo::load_type_map(dir / "bad.json"), std::exception);
  test::write_file(dir / "list.json", "[1, 2]");
  EXPECT_THROW(DeviceInfo::load_type_map(dir / "list.json"), std::exception);
  // A failed load leaves the table that was there.
  EXPECT_EQ(DeviceInfo({.type = "875", .subtype = "2"}).name, "RZ 875 Pro");
}

}  // namespace
}  // namespace quillon
