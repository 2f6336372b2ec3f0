// "setDavConfig" on a real configuration file: each parameter reaches its
// key, a size limit below the stored bytes is refused (units in any letter
// case), bad values save nothing, and the free-space warning.
#include <gtest/gtest.h>

#include "UserInterface/request_test_support.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "requestActions/setDavConfig.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::TempDir;

// Binary gigabyte, 2^30. It is 64 bits wide because sums such as 1000 * GiB below do not fit in 32
// bits, and 3 * GiB is the 3221225472 that the refusal message is expected to show.
constexpr std::uint64_t GiB = 1073741824;

// A configuration in a temporary folder and the action under test, with the stored size and the
// free space answered by stubs. The stubs capture this, so the object must stay where it was
// constructed.
struct DavWorld {
  DavWorld() {
    // Written before any request runs, so that file() has a baseline to compare when a request is
    // expected to save nothing.
    test::write_file(dir / "config.json", to_file_text(make_default_config(dir.path())));
    cfg = std::make_unique<Config>(ConfigPaths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"},
                                   make_default_config(dir.path()), env.log);
    DavSettingsServices services;
    // Reads the member at call time, so a test can change stored or free after construction and
    // the next run() sees the new number.
    services.currentSize = [this] { return stored; };
    services.freeSpace = [this](const std::filesystem::path& folder) {
      asked_folder = folder;
      return free;
    };
    services.dataFolder = dir.path();
    action = std::make_unique<setDavConfigAction>(services, *cfg);
  }

  // Sends the parameters straight to the action, without a dispatcher. process_response() has to
  // come before get_response(), because the tests read Status, StatusMessage and Warnings from the
  // reply it builds.
  Json run(const Json& params) {
    Request request(Json{{"Request", "setDavConfig"}, {"Params", params}}, "127.0.0.1");
    action->execute(request, {});
    request.process_response();
    return request.get_response();
  }
  Json section() const { return cfg->get("autoDownload"); }
  std::string file() const { return test::read_file(dir / "config.json"); }

  // Members are destroyed in reverse order: the action goes before the cfg it was given, cfg
  // before the env whose log it was given, and the folder last.
  TempDir dir;
  test::RequestEnvironment env;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<setDavConfigAction> action;
  std::uint64_t stored = 0;
  // Large enough that the free-space warning stays out of tests that do not lower it.
  std::uint64_t free = 1000 * GiB;
  std::filesystem::path asked_folder;
};

TEST(DavSettings, EachParameterReachesItsKeyAndIsSaved) {
  DavWorld world;
  const Json filters = {{"fileTypes", {"wav"}}, {"devices", {"870001"}}, {"startDate", "2026-01-01"}};
  Json reply = world.run({{"enabled", true},
                          {"path", (world.dir / "store").string()},
                          {"deleteAfterDownload", true},
                          {"filters", filters},
                          {"enableStorageClearing", true},
                          {"storageLimit", 2},
                          {"storageLimitUnit", "MB"},
                          {"storageTimeLimit", 30},
                          {"storageTimeUnit", "days"},
                          {"ignored", 1}});
  ASSERT_EQ(reply["Status"], "ok") << reply.dump();
  EXPECT_FALSE(reply.contains("Response"));
  Json section = Json::parse(world.file())["app"]["autoDownload"];
  EXPECT_EQ(section["enabled"], true);
  EXPECT_EQ(section["path"], (world.dir / "store").string());
  EXPECT_EQ(section["deleteAfterDownload"], true);
  EXPECT_EQ(section["filters"], filters);
  // The switch enableStorageClearing lands in the enabled key of "storage". The one of "date" is
  // false because enableDateClearing was not sent, although its value and unit were. With stored
  // at 0, a limit of 2 MB is acceptable.
  EXPECT_EQ(section["storageClearing"]["storage"], (Json{{"value", 2}, {"unit", "MB"}, {"enabled", true}}));
  EXPECT_EQ(section["storageClearing"]["date"], (Json{{"value", 30}, {"unit", "days"}, {"enabled", false}}));
  EXPECT_FALSE(section.contains("ignored"));
  // The free space is asked for the path of this very request, not for the data folder.
  EXPECT_EQ(world.asked_folder, world.dir / "store");

  // Null and empty values leave their keys; one switch leaves the other.
  reply = world.run({{"enabled", nullptr}, {"path", ""}, {"enableDateClearing", true}});
  ASSERT_EQ(reply["Status"], "ok");
  section = world.section();
  EXPECT_EQ(section["enabled"], true);
  EXPECT_EQ(section["path"], (world.dir / "store").string());
  EXPECT_EQ(section["storageClearing"]["date"]["enabled"], true);
  EXPECT_EQ(section["storageClearing"]["storage"]["enabled"], true);
}

TEST(DavSettings, ALimitBelowTheStoredBytesIsRefusedInAnyLetterCase) {
  struct Case {
    Json limit;
    const char* unit;
    bool accepted;
  };
  // Units are steps of 1024 and a limit equal to the stored 3 GiB passes: 3072 MB and 3145728 kb
  // are both exactly 3221225472 bytes. 2900 MB is 3040870400 bytes and is refused. A limit of 0
  // passes although it is below the stored size, and so does a limit sent without a unit.
  const Case cases[] = {{2, "gb", false},  {3, "gb", true},    {2900, "mb", false}, {2900, "MB", false},
                        {3, "GB", true},   {3072, "Mb", true}, {-5, "gb", false},   {3145728, "kb", true},
                        {0, "gb", true},   {2, nullptr, true}};
  for (const Case& c : cases) {
    DavWorld world;
    world.stored = 3 * GiB;
    const std::string before = world.file();
    // The valid "enabled" travels along to show that a refused limit also holds back the other
    // parameters of the request.
    Json params = {{"storageLimit", c.limit}, {"enabled", true}};
    if (c.unit) params["storageLimitUnit"] = c.unit;
    Json reply = world.run(params);
    const std::string label = c.limit.dump() + " " + (c.unit ? c.unit : "none");
    if (c.accepted) {
      EXPECT_EQ(reply["Status"], "ok") << label << reply.dump();
      EXPECT_EQ(world.section()["enabled"], true) << label;
    } else {
      EXPECT_EQ(reply["Status"], "error") << label;
      EXPECT_EQ(reply["StatusMessage"], "The selected size limit " + c.limit.dump() + " " + c.unit +
                                            " is smaller than the size of the downloaded files 3221225472 bytes. "
                                            "Please remove files first to change the limit.");
      EXPECT_EQ(world.file(), before) << label;
      EXPECT_EQ(world.section()["enabled"], false) << label;  // nothing else applied
    }
  }
}

TEST(DavSettings, BadValuesAreRefusedAndNothingIsSaved) {
  // One fault per row: a value of the wrong type, an unknown unit, a relative path, a path with
  // "..", a line break in a path, a negative time. Each row gets a fresh world, so a row cannot be
  // influenced by an earlier one.
  const Json bad[] = {
      {{"storageLimit", "ten"}, {"storageLimitUnit", "gb"}},
      {{"storageLimit", 10}, {"storageLimitUnit", "tb"}},
      {{"storageTimeLimit", 30}, {"storageTimeUnit", "weeks"}},
      {{"enabled", "yes"}},
      {{"filters", "all"}},
      {{"filters", {{"devices", "870001"}}}},
      {{"path", "dav"}},
      {{"path", "/tmp/../root"}},
      {{"path", std::string("/tmp/a\nb")}},
      {{"path", "/etc/hostname/store"}},
      {{"storageTimeLimit", -3}, {"storageTimeUnit", "days"}},
  };
  for (const Json& params : bad) {
    DavWorld world;
    const std::string before = world.file();
    Json reply = world.run(params);
    EXPECT_EQ(reply["Status"], "error") << params.dump();
    EXPECT_EQ(world.file(), before) << params.dump();
  }
  // Inside the data folder, but below a file.
  DavWorld world;
  const std::string before = world.file();
  // config.json is a regular file that DavWorld wrote, so no folder can exist below it.
  EXPECT_EQ(world.run({{"path", (world.dir / "config.json" / "store").string()}})["Status"], "error");
  EXPECT_EQ(world.file(), before);
}

TEST(DavSettings, WarnsWhenTheDiskCannotHoldTheLimitAndLogsAFailedCheck) {
  DavWorld world;
  world.stored = 1 * GiB;
  world.free = 5 * GiB;
  // Saved limit 10 GiB, 1 GiB stored: 9 GiB more would not fit.
  Json reply = world.run(Json::object());
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Warnings"], Json::array({"Storage clearing may be required to free up space for downloads."}));

  // Exactly the 9 GiB still missing (10 - 1) is free, and that counts as enough, so the boundary
  // itself gives no warning.
  world.free = 9 * GiB;
  reply = world.run(Json::object());
  EXPECT_FALSE(reply.contains("Warnings")) << reply.dump();

  // The real free-space probe on a folder that does not exist fails, is
  // logged, and the settings are saved all the same.
  DavSettingsServices real;
  real.dataFolder = world.dir.path();
  setDavConfigAction action(real, *world.cfg);
  Request request(Json{{"Request", "setDavConfig"}, {"Params", {{"path", (world.dir / "missing").string()}}}});
  action.execute(request, {});
  request.process_response();
  EXPECT_EQ(request.get_response()["Status"], "ok");
  EXPECT_FALSE(request.get_response().contains("Warnings"));
  // The prefix alone is compared, since the text after it describes the failure itself.
  EXPECT_TRUE(world.env.log.has_prefix(LoggerClass::Level::Error, "Error checking storage space: "));
  EXPECT_EQ(world.section()["path"], (world.dir / "missing").string());
}

TEST(DavSettings, ASectionMissingFromTheFileIsStartedFromACopyOfTheDefaults) {
  DavWorld world;
  // Removes the section from the held configuration, so the request has nothing to merge its value
  // into.
  world.cfg->edit([](Json& held) { held["app"].erase("autoDownload"); });
  ASSERT_EQ(world.run({{"enabled", true}})["Status"], "ok");
  Json saved = Json::parse(world.file())["app"]["autoDownload"];
  EXPECT_EQ(saved["enabled"], true);
  // The unit was not part of the request, so it can only have come from the defaults. The next
  // check shows that "enabled" went into a copy: the defaults still say false.
  EXPECT_EQ(saved["storageClearing"]["storage"]["unit"], "gb");
  EXPECT_EQ(world.cfg->defaults()["app"]["autoDownload"]["enabled"], false);
}

TEST(DavSettings, NoParamsIsRefusedAndChangesNothing) {
  DavWorld world;
  const std::string before = world.cfg->config_data().dump();
  // No "Params" key at all, unlike the empty object in the free-space test, which is accepted.
  Request request(Json{{"Request", "setDavConfig"}});
  world.action->execute(request, {});
  // Read from the request directly, because process_response() is not called here.
  EXPECT_EQ(request.errors, std::vector<std::string>{"missing config param"});
  EXPECT_EQ(world.cfg->config_data().dump(), before);
}

}  // namespace
}  // namespace quillon
