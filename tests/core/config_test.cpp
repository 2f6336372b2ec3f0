/*
 * Checks how a Config loads, merges, serves and saves its settings file and the two channel files,
 * one for websocket and one for mqtt. Each test works in its own temporary folder: it lets the
 * Config read or write files there, then compares memory, file content or captured log lines.
 * Building a second Config over the same folder acts as a restart and shows what really reached
 * the disk. Several tests clear the recorded lines first, so that messages from loading are not
 * counted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "core/Config.h"
#include "core/Constants.h"
#include "core/Logger.h"
#include "support/TestSupport.h"

using quillon::Config;
using quillon::Json;
using quillon::test::read_file;
using quillon::test::TempDir;
using quillon::test::write_file;

namespace {

// Keeps each log line in memory as level name, space, message. The mutex covers writes from
// several threads; `lines` is read without it, so read it only while no other thread is logging.
struct RecordingLogger : quillon::LoggerClass {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(Level level, const std::string& message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(level_name(level)) + " " + message);
  }
  std::size_t count_starting(const std::string& prefix) {
    std::size_t n = 0;
    // rfind with position 0 can match only at the start of the line, and the comparison adds 1 or
    // 0 to the count.
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// Member order matters: `defaults` and `paths` are initialised from `dir`, so `dir` must be
// declared before them. Each call of make() loads the same folder afresh.
struct ConfigFixture : testing::Test {
  TempDir dir;
  RecordingLogger log;
  Json defaults = quillon::make_default_config(dir.path());
  quillon::ConfigPaths paths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"};
  std::unique_ptr<Config> make() { return std::make_unique<Config>(paths, defaults, log); }
};

}  // namespace

TEST_F(ConfigFixture, MissingOrBrokenFileGivesDefaultsAndOneErrorLine) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  };
  // The last two contents are valid JSON of the wrong shape; they must be turned down just like
  // text that does not parse.
  const Case cases[] = {{"missing", std::nullopt}, {"empty", ""},         {"truncated", "{\"app\": {"},
                        {"stray comma", "{\"app\": {},}"}, {"list", "[1, 2]"}, {"app not a map", "{\"app\": 5}"}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "config.json");
    if (c.content) write_file(dir / "config.json", *c.content);
    log.lines.clear();
    auto cfg = make();
    EXPECT_EQ(cfg->config_data(), defaults) << c.name;
    // Stops the test on any other count, because the next lines index the first entry.
    ASSERT_EQ(log.lines.size(), 1u) << c.name;
    EXPECT_EQ(log.lines[0].rfind("ERROR Error loading config ", 0), 0u) << log.lines[0];
    // 17 is the length of ". Using defaults.", so this compares the end of the line and leaves the
    // cause in the middle open.
    EXPECT_EQ(log.lines[0].substr(log.lines[0].size() - 17), ". Using defaults.") << c.name;
    // Nothing is written back until a save.
    if (c.content) {
      EXPECT_EQ(read_file(dir / "config.json"), *c.content) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    }
  }
}

TEST_F(ConfigFixture, PartialFileIsLaidOverTheDefaults) {
  write_file(dir / "config.json",
             R"({"app": {"tcpPort": 9000, "mqtt": {"port": 2883}, "custom": [1], "nullKey": null}, "extra": 1})");
  auto cfg = make();
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(cfg->get("tcpPort"), Json(9000));
  EXPECT_EQ(cfg->get("wsPort"), Json(8001));
  // The merge goes into nested maps: the file gives only mqtt.port, and the other four mqtt keys
  // keep their defaults.
  EXPECT_EQ(cfg->get("mqtt"), Json::parse(R"({"enabled": true, "username": "", "port": 2883, "host": "", "ssl": false})"));
  EXPECT_EQ(cfg->get("custom"), Json::parse("[1]"));
  EXPECT_EQ(cfg->get("nullKey", 5), Json(nullptr));  // stored null wins, no warning
  EXPECT_EQ(cfg->config_data()["ui"], defaults["ui"]);
  EXPECT_EQ(cfg->config_data()["extra"], Json(1));
  EXPECT_TRUE(log.lines.empty());
  // Keys only the file holds follow the defaults' keys.
  Json app = cfg->config_data()["app"];
  // Relies on Json keeping insertion order: nullKey is the last app key in the file, so it ends up
  // last after the merge.
  EXPECT_EQ(std::prev(app.end()).key(), "nullKey");
}

TEST_F(ConfigFixture, GetFallsBackToDefaultsWithWarningThenToCallerDefault) {
  write_file(dir / "config.json", R"({"app": {"tcpPort": 8000}, "ui": {"onlyUi": 1}})");
  auto cfg = make();
  // Leaving wsPort out of the file is not enough, since loading fills it in from the defaults. It
  // has to be erased from the live data for get() to reach its fallback.
  cfg->edit([](Json& data) { data["app"].erase("wsPort"); });
  log.lines.clear();
  EXPECT_EQ(cfg->get("wsPort"), Json(8001));
  EXPECT_EQ(cfg->get("wsPort"), Json(8001));
  // The warning comes with every fallback, not just the first, so two reads give two lines.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"WARNING using default config for wsPort -> 8001",
                                                  "WARNING using default config for wsPort -> 8001"}));
  log.lines.clear();
  EXPECT_EQ(cfg->get("nowhere"), Json(nullptr));
  // get() looks in the app section alone: onlyUi exists under ui, yet the caller's default is
  // returned, and without a warning.
  EXPECT_EQ(cfg->get("onlyUi", "fallback"), Json("fallback"));
  EXPECT_TRUE(log.lines.empty());
}

// Pins the layout of the file: four spaces per level, empty lists and maps on one line, characters
// outside ASCII escaped, 2.0 kept as a fraction, keys in the order given, and no newline at the
// end.
TEST_F(ConfigFixture, SavedFileExactBytes) {
  auto cfg = make();
  Json small = Json::parse(R"({"app": {"tcpPort": 8000, "list": [], "map": {}, "u": "m/s²", "r": 2.0}, "ui": {"a": [1, "x"]}})");
  cfg->set_new_config(small);
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n"
            "    \"app\": {\n"
            "        \"tcpPort\": 8000,\n"
            "        \"list\": [],\n"
            "        \"map\": {},\n"
            "        \"u\": \"m/s\\u00b2\",\n"
            "        \"r\": 2.0\n"
            "    },\n"
            "    \"ui\": {\n"
            "        \"a\": [\n"
            "            1,\n"
            "            \"x\"\n"
            "        ]\n"
            "    }\n"
            "}");
  EXPECT_EQ(log.lines.back(), "INFO Saved config to file");
  // A new object reads back what was saved; no temporary file stays behind.
  auto again = make();
  EXPECT_EQ(again->config_data()["app"]["u"], Json("m/s²"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ConfigFixture, InPlaceEditIsSavedAndDefaultsStayUntouched) {
  auto cfg = make();
  // Changes a nested list in place. If the live data shared that list with the defaults, "wav"
  // would still be there after set_default() below.
  cfg->edit([](Json& data) { data["app"]["autoDownload"]["filters"]["fileTypes"].push_back("wav"); });
  cfg->save_config();
  auto reread = make();
  EXPECT_EQ(reread->get("autoDownload")["filters"]["fileTypes"], Json::parse(R"(["wav"])"));
  cfg->set_default();
  EXPECT_TRUE(cfg->get("autoDownload")["filters"]["fileTypes"].empty());
  EXPECT_EQ(cfg->defaults(), defaults);
  // No save_config() was called after set_default(), so this shows that set_default() writes the
  // file itself.
  EXPECT_EQ(Json::parse(read_file(dir / "config.json")), defaults);
}

TEST_F(ConfigFixture, FailedSaveKeepsTheOldFileAndReportsTheError) {
  auto cfg = make();
  cfg->set_new_config(Json::parse(R"({"app": {"tcpPort": 1}, "ui": {}})"));
  std::string before = read_file(dir / "config.json");
  // A folder that refuses new files: the temporary file cannot be made.
  ::chmod(dir.path().c_str(), 0500);
  // Root is not held back by permission bits, so the save would succeed and this half is skipped
  // for it.
  bool enforced = geteuid() != 0;
  if (enforced) {
    EXPECT_ANY_THROW(cfg->set_new_config(Json::parse(R"({"app": {"tcpPort": 2}, "ui": {}})")));
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(read_file(dir / "config.json"), before);
    EXPECT_EQ(cfg->get("tcpPort"), Json(2));  // memory keeps the new content
  }
  ::chmod(dir.path().c_str(), 0700);
  // A folder in the file's place cannot be replaced, as root too.
  std::filesystem::remove(dir / "config.json");
  // A plain file cannot be renamed over a directory, so the save fails at the replacing step,
  // after the temporary file could be made.
  std::filesystem::create_directory(dir / "config.json");
  EXPECT_ANY_THROW(cfg->set_new_config(Json::parse(R"({"app": {"tcpPort": 3}, "ui": {}})")));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json"));
  // The new content is taken into memory before the file is written, so a failed save leaves
  // memory ahead of the disk.
  EXPECT_EQ(cfg->get("tcpPort"), Json(3));
  std::size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // Temporary files carry ".tmp-" in their names; a failed save has to remove its own.
    leftovers += e.path().filename().string().find(".tmp-") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(ConfigFixture, ChannelFilesFirstStartAndOlderForm) {
  {
    auto cfg = make();
    EXPECT_TRUE(cfg->getWebsocket().empty());
    EXPECT_TRUE(cfg->getMqtt().empty());
    EXPECT_FALSE(std::filesystem::exists(paths.websocket_path));
    EXPECT_FALSE(std::filesystem::exists(paths.mqtt_path));
  }
  // In the older form the websocket file is itself one channel, with "Requests" at the top. It is
  // loaded as the channel "main".
  write_file(paths.websocket_path, R"({"Requests": [{"Request": "getResults"}], "version": ""})");
  write_file(paths.mqtt_path, R"({"topicA": {"Requests": []}})");
  auto cfg = make();
  EXPECT_EQ(cfg->getWebsocket(),
            Json::parse(R"({"main": {"Requests": [{"Request": "getResults"}], "version": ""}})"));
  EXPECT_EQ(cfg->getMqtt(), Json::parse(R"({"topicA": {"Requests": []}})"));
  // mqtt() returns the whole map with the version entry, while getMqtt() returns the channels
  // without it.
  EXPECT_EQ(cfg->mqtt().dump(), R"({"topicA":{"Requests":[]},"version":"1.0.0"})");
  // Without a name the data goes to "main", and the call writes the file at once.
  cfg->setWebsocket(cfg->getWebsocket()["main"]);
  EXPECT_EQ(read_file(paths.websocket_path),
            "{\n    \"main\": {\n        \"Requests\": [\n            {\n                \"Request\": \"getResults\"\n"
            "            }\n        ],\n        \"version\": \"\"\n    },\n    \"version\": \"1.0.0\"\n}");
}

TEST_F(ConfigFixture, ChannelFilesCurrentFormOrderAndBrokenFiles) {
  write_file(paths.websocket_path, R"({"version": "0.9", "a": {"x": 1}})");
  auto cfg = make();
  // The stored version is replaced where it stands, so it stays ahead of "a".
  EXPECT_EQ(cfg->websocket().dump(), R"({"version":"1.0.0","a":{"x":1}})");
  cfg->setWebsocket(Json{{"x", 2}}, "a");
  cfg->setWebsocket(Json{{"y", 3}}, "b");
  EXPECT_EQ(Json::parse(read_file(paths.websocket_path)).dump(), R"({"version":"1.0.0","a":{"x":2},"b":{"y":3}})");
  cfg->removeWebsocket("a");
  EXPECT_EQ(Json::parse(read_file(paths.websocket_path)).dump(), R"({"version":"1.0.0","b":{"y":3}})");

  // Writes config.json, so that its absence does not add a second error line to the counts below.
  cfg->save_config();
  for (const char* broken : {"", "{bad", "[1]"}) {
    write_file(paths.mqtt_path, broken);
    log.lines.clear();
    auto c = make();
    EXPECT_TRUE(c->getMqtt().empty()) << broken;
    EXPECT_EQ(log.count_starting("ERROR "), 1u) << broken;  // config.json exists: only the topic file fails
    EXPECT_EQ(read_file(paths.mqtt_path), broken);
  }
}

// The token sits beside the request and the password one map deeper; both must be gone from the
// file and from memory. Only the entry is dropped, so Params stays behind as an empty map.
TEST_F(ConfigFixture, ChannelDataCarriesNoCredentials) {
  auto cfg = make();
  log.lines.clear();
  Json data = Json::parse(
      R"({"Requests": [{"Request": "getResults", "token": "secret-token", "Params": {"Password": "pw"}}], "Interval": 1000})");
  cfg->setMqtt(data, "plant");
  std::string file = read_file(paths.mqtt_path);
  EXPECT_EQ(file.find("secret-token"), std::string::npos);
  EXPECT_EQ(file.find("pw"), std::string::npos);
  EXPECT_NE(file.find("getResults"), std::string::npos);
  // Setting a channel also writes log lines, so they are searched for the token as well.
  for (const auto& line : log.lines) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }
  EXPECT_EQ(log.count_starting("INFO setting mqtt "), 1u);
  EXPECT_EQ(log.lines.back(), "INFO save mqtt config");
  EXPECT_EQ(cfg->getMqtt()["plant"]["Requests"][0], Json::parse(R"({"Request": "getResults", "Params": {}})"));
}

// Four threads set ten channels each under distinct names, c0_0 to c3_9. Every set changes the
// shared map and rewrites the file, so an update lost between threads would show as a lower count.
TEST_F(ConfigFixture, ConcurrentSetsKeepEveryChannel) {
  auto cfg = make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; `cfg` may be a
    // reference since all threads are joined before it goes away.
    threads.emplace_back([&cfg, t] {
      for (int i = 0; i < 10; ++i) cfg->setWebsocket(Json{{"i", i}}, "c" + std::to_string(t) + "_" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  Json saved = Json::parse(read_file(paths.websocket_path));
  // 40 channels and the version entry, which getWebsocket() leaves out.
  EXPECT_EQ(saved.size(), 41u);
  EXPECT_EQ(cfg->getWebsocket().size(), 40u);
}
