// The entry point hands every instrument's protocol object the disk view's
// folder tree, so a deletion checks the name against the instrument's disk.
#include <gtest/gtest.h>

#include "Device/DeviceServices.h"
#include "core/app/EntryPoint.h"
#include "files/FilesTestSupport.h"
#include "files/FolderParser.h"
#include "files/FolderTreeService.h"

namespace quillon {
namespace {

TEST(DiskViewWiring, ProtocolObjectsDeleteOnlyFilesTheTreeHolds) {
  install_disk_view();
  auto options = DeviceServices::process().resolved().protocol;
  ASSERT_TRUE(dynamic_cast<FolderTreeService*>(options.folderTree.get()));

  sim::InstrumentConfig cfg;
  cfg.serial = "WIRE1";
  test::SimOverTcp link(cfg);
  ASSERT_TRUE(link.link);
  connectionHelper helper(link.link, nullptr, options);
  EXPECT_EQ(helper.deleteFile("/DIR1/C3.RZL"), true);
  EXPECT_FALSE(link.sim().file_content(sim::Instrument::kSubFolder, "C3.RZL"));
  EXPECT_TRUE(FolderParser::isFileAvailable("WIRE1", "/A1.RZL"));
  EXPECT_EQ(helper.deleteFile("/DIR1/GHOST.RZL"), std::nullopt);
  for (const auto& c : link.sim().commands()) EXPECT_EQ(c.find("GHOST"), std::string::npos) << c;
}

}  // namespace
}  // namespace quillon
