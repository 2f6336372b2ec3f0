/*
 * Checks the values a program start derives from its surroundings: version text, data folders,
 * default settings, installation settings, build parameters and host lookups. For the constants,
 * inputs() supplies a temporary folder and replaceable lookup functions, a test changes what it
 * needs, and make_constants() turns them into the result. Build parameters and the environment
 * file are read from temporary files in the same manner. The environment lookup test also changes
 * the real process environment, so it sets or clears its variable for every case and clears it at
 * the end.
 */
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <sstream>

#include "core/BuildParams.h"
#include "core/Constants.h"
#include "core/HostHelpers.h"
#include "core/InstallSettings.h"
#include "support/TestSupport.h"

using quillon::Json;
using quillon::test::TempDir;
using quillon::test::write_file;

namespace {

// A small installation inside `dir`: an empty assets folder, an empty program file, and an
// environment that knows only HOME. Nothing comes from the real machine's variables. Callers
// overwrite single fields before make_constants() reads them, and `dir` must outlive the use of
// the paths.
quillon::ConstantsInputs inputs(const TempDir& dir, std::string system = "linux") {
  quillon::ConstantsInputs in;
  in.assets = dir / "assets";
  std::filesystem::create_directories(in.assets);
  in.system = std::move(system);
  in.start_path = (dir / "bin/quillon").string();
  std::filesystem::create_directories(dir / "bin");
  write_file(dir / "bin/quillon", "");
  in.environment = [](const std::string& name) { return name == "HOME" ? std::string("/home/u") : std::string(); };
  in.unit_variable = [](const std::string&) { return std::string(); };
  return in;
}

}  // namespace

// A missing version becomes "---", while a missing commit drops the dot as well. A commit file
// that exists but is empty keeps the dot, giving "1.4.2.", and line ends are not trimmed from
// either file.
TEST(Constants, VersionText) {
  struct Case {
    std::optional<std::string> version, commit;
    std::string expected;
  };
  const Case cases[] = {
      {"1.4.2", "a1b2c3", "1.4.2.a1b2c3"},
      {"1.4.2", std::nullopt, "1.4.2"},
      {std::nullopt, "a1b2c3", "---.a1b2c3"},
      {std::nullopt, std::nullopt, "---"},
      {"1.4.2", "", "1.4.2."},
      {"1.4.2\n", "abc\n", "1.4.2\n.abc\n"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a version or commit file from an earlier case cannot
    // stand in for a missing one.
    TempDir dir;
    auto in = inputs(dir);
    if (c.version) write_file(in.assets / "version", *c.version);
    if (c.commit) write_file(in.assets / "commitID", *c.commit);
    EXPECT_EQ(quillon::make_constants(in).quillonVersion, c.expected);
  }
}

TEST(Constants, DataFolderFollowsTheProgramFile) {
  TempDir dir;
  auto in = inputs(dir);
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_symlink(dir / "bin/quillon", dir / "links/q");
  // Starts through a link in another folder. The data must still land beside the real program in
  // bin, not beside the link.
  in.start_path = (dir / "links/q").string();
  auto c = quillon::make_constants(in);
  // The temporary folder may itself be reached through a link, so the expected path is resolved
  // too.
  auto real_bin = std::filesystem::canonical(dir / "bin");
  EXPECT_EQ(c.basePath, real_bin);
  EXPECT_EQ(c.websocketPath, real_bin / "websocketConfig.json");
  EXPECT_EQ(c.mqttmqttca_certPath, real_bin / "mqttca_cert");
  EXPECT_EQ(c.default_config["app"]["autoDownload"]["path"], (real_bin / "dav").string());
  // On Linux the update folder lies under the user's home, unlike the other data, which sits
  // beside the program.
  EXPECT_EQ(c.update_path, "/home/u/.local/share/Quillon/update");
  EXPECT_THROW(quillon::make_constants(inputs(dir, "plan9")), std::runtime_error);
  // The check above has already made sure that this input throws; the second call is there to read
  // the message.
  try {
    quillon::make_constants(inputs(dir, "plan9"));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported system: plan9");
  }
}

TEST(Constants, DefaultsInTheirOrderAndSeparateLists) {
  TempDir dir;
  auto c = quillon::make_constants(inputs(dir));
  std::vector<std::string> keys;
  for (auto it = c.default_config["app"].begin(); it != c.default_config["app"].end(); ++it) keys.push_back(it.key());
  // The order is part of the contract, so the keys are compared as a list and not as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"tcpPort", "echo", "wsEnabled", "wsPort", "nerida", "activeUI",
                                            "autoDownload", "disabledExternalLogin", "mqtt", "deviceTcpServer",
                                            "deviceTcpPort"}));
  Json copy = c.default_config;
  // Adding to one list of a copy must reach neither the neighbouring devices list nor the defaults
  // it was copied from.
  copy["app"]["autoDownload"]["filters"]["fileTypes"].push_back("wav");
  EXPECT_TRUE(copy["app"]["autoDownload"]["filters"]["devices"].empty());
  EXPECT_TRUE(c.default_config["app"]["autoDownload"]["filters"]["fileTypes"].empty());
  // The reply form is a single line with a space after each comma and colon, unlike the indented
  // form of the saved files.
  EXPECT_EQ(quillon::to_reply_text(c.default_config["ui"]),
            "{\"liveView\": {\"resultTypes\": \"LAF;LAeq;LCpeak\"}, \"thresholdView\": {\"thresholdOrange\": 45, "
            "\"thresholdRed\": 75, \"k\": 0, \"resultType\": \"LAF\"}, \"currentTab\": \"thresholdViewTab\", "
            "\"darkMode\": false}");
  EXPECT_EQ(c.spectrum_type_name(103), "1/3 Octave & Dosimeter");
  // A number without a name gives an empty result, not an error.
  EXPECT_FALSE(c.spectrum_type_name(5));
  EXPECT_EQ(c.loggingConfig[1], (std::pair<std::string, bool>{"Nerida", false}));
}

TEST(Constants, InstallationSettingsHaveNoBuiltInValues) {
  TempDir dir;
  auto in = inputs(dir);
  // With no installation.json the constants are still built: the settings stay empty and problem()
  // says why.
  auto bare = quillon::make_constants(in);
  EXPECT_FALSE(bare.NeridaHOST);
  EXPECT_FALSE(bare.updateServerURL);
  EXPECT_FALSE(bare.defaultPassword);
  EXPECT_NE(bare.install.problem().find("not found"), std::string::npos);

  write_file(in.assets / "installation.json",
             R"({"neridaHost": "relay.example", "updateServerHost": "upd.example", "defaultPassword": "",
                 "timeServers": ["a.example", "", 5, "b.example"]})");
  auto c = quillon::make_constants(in);
  EXPECT_EQ(c.NeridaHOST, "relay.example");
  // The file gives only the host; the scheme and the path are added around it.
  EXPECT_EQ(c.updateServerURL, "https://upd.example/downloads/quillon");
  EXPECT_FALSE(c.defaultPassword);  // empty counts as not set
  // Entries that are empty or not text are skipped, so two of the four remain, in their order.
  EXPECT_EQ(c.install.list("timeServers"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_NE(c.install.missing_message("defaultPassword").find("\"defaultPassword\" is not set"), std::string::npos);

  // A file that does not parse is reported through problem() and does not make make_constants()
  // throw.
  write_file(in.assets / "installation.json", "{broken");
  EXPECT_NE(quillon::make_constants(in).install.problem().find("not valid JSON"), std::string::npos);
}

TEST(BuildParams, ValuesUnit) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> architecture;
    bool alwaysToken;
    std::string printed_prefix;
  };
  // Without a value the update packages name, the processor the build is for
  // (this test is built for the machine it runs on).
  utsname machine{};
  ASSERT_EQ(uname(&machine), 0);
  const std::string processor = machine.machine;
  // Any other processor has no package name, so the expected value is empty there.
  const std::optional<std::string> built = processor == "x86_64"    ? std::optional<std::string>("x64")
                                           : processor == "aarch64" ? std::optional<std::string>("arm64")
                                                                    : std::nullopt;
  // "x86" is not among the accepted names, so the built architecture replaces it. alwaysToken is
  // false only when the file holds a real false: a missing entry, the text "no" and an unreadable
  // file all leave it true.
  const Case cases[] = {
      {R"({"webFront": true, "alwaysToken": true, "architecture": "x86", "system": "linux"})", built, true, ""},
      {R"({"architecture": "arm64", "alwaysToken": false})", "arm64", false, ""},
      {R"({"architecture": "x64"})", "x64", true, ""},
      {R"({"alwaysToken": "no"})", built, true, ""},
      {std::nullopt, built, true, "INFO: 'buildparams' not found.\n"},
      {"{oops", built, true, "WARNING: Error loading 'buildparams': "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(dir / "buildparams.json", *c.file);
    std::ostringstream out;
    quillon::BuildParams params(dir / "buildparams.json", out, "linux");
    EXPECT_EQ(params.architecture, c.architecture) << c.file.value_or("<none>");
    EXPECT_EQ(params.alwaysToken, c.alwaysToken) << c.file.value_or("<none>");
    // Only the start is compared, because the text after "WARNING: Error loading 'buildparams': "
    // depends on the parser.
    EXPECT_EQ(out.str().substr(0, c.printed_prefix.size()), c.printed_prefix);
    // An empty prefix matches any output, so the quiet cases need this separate check.
    if (c.printed_prefix.empty()) {
      EXPECT_EQ(out.str(), "");
    }
    EXPECT_EQ(params.system, "linux");
  }
  TempDir dir;
  write_file(dir / "buildparams.json", R"({"anything": [1, 2]})");
  std::ostringstream out;
  quillon::BuildParams params(dir / "buildparams.json", out, "linux");
  EXPECT_EQ(params.load_param("anything", nullptr), Json::parse("[1, 2]"));
  // A missing key returns the caller's 7, even though the list passed with it holds only 1.
  EXPECT_EQ(params.load_param("missing", 7, {Json(1)}), Json(7));
  EXPECT_EQ(quillon::running_system_name(), "linux");
}

// The file comes before the process environment, even when its value is empty: "QG500_SERIAL="
// gives "" although the process holds FROMENV. Spaces around the name and value are dropped, but
// quotes are kept. When neither place has the variable, the result is an empty text.
TEST(HostHelpers, EnvironmentLookup) {
  struct Case {
    const char* file;
    const char* process_value;
    const char* expected;
  };
  const Case cases[] = {
      {"QG500_SERIAL =  ABC123  \n", "OTHER", "ABC123"},
      {"QG500_SERIAL=\"Q1\"\n", nullptr, "\"Q1\""},
      {"QG500_SERIAL_LONG=first\nQG500_SERIAL=second\n", nullptr, "first"},
      {"QG500_SERIAL=a=b\n", nullptr, "a"},
      {"QG500_SERIAL\nQG500_SERIAL=later\n", "FROMENV", "FROMENV"},
      {"QG500_SERIAL=\n", "FROMENV", ""},
      {"PATH=/bin\n", "FROMENV", "FROMENV"},
      {nullptr, "", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without content no file is created, so the lookup meets a path that does not exist.
    if (c.file) write_file(dir / "environment", c.file);
    if (c.process_value) {
      // The last argument lets setenv replace the value left by the previous case.
      setenv("QG500_SERIAL", c.process_value, 1);
    } else {
      // Clears what an earlier case or the calling shell may have set; otherwise the expected
      // empty result could not be relied on.
      unsetenv("QG500_SERIAL");
    }
    EXPECT_EQ(quillon::get_env_variable("QG500_SERIAL", dir / "environment"), c.expected) << (c.file ? c.file : "");
  }
  unsetenv("QG500_SERIAL");
}

TEST(HostHelpers, ProgramForm) {
  EXPECT_FALSE(quillon::is_running_as_executable("/x/tests/core_constants_test"));
  EXPECT_TRUE(quillon::is_running_as_executable("/opt/quillon/quillon"));
  // Without an argument the path of the running program is judged, here this test.
  EXPECT_FALSE(quillon::is_running_as_executable());  // this test program
  EXPECT_TRUE(std::filesystem::exists(quillon::getAssetsPath() / "version"));
  EXPECT_EQ(quillon::getExecutedPath().filename(), "HostHelpers.cpp");
}

// On these systems the data folder is per user and no longer beside the program, with update
// inside it. On darwin a set XDG_DATA_HOME takes the place of the Library folder: "/x" gives
// "/x/Quillon".
TEST(Constants, PerUserFoldersOnOtherSystems) {
  struct Case {
    const char* system;
    const char* xdg;
    const char* base;
    const char* update;
  };
  const Case cases[] = {
      {"darwin", "", "/home/u/Library/Application Support/Quillon", "/home/u/Library/Application Support/Quillon/update"},
      {"darwin", "/x", "/x/Quillon", "/x/Quillon/update"},
      {"windows", "", "C:/Local/Kelvaro/Quillon", "C:/Local/Kelvaro/Quillon/update"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto in = inputs(dir, c.system);
    std::string xdg = c.xdg;
    // Captures its own copy of the text, so the function does not depend on the local variable.
    in.environment = [xdg](const std::string& name) -> std::string {
      if (name == "HOME") return "/home/u";
      if (name == "LOCALAPPDATA") return "C:/Local";
      if (name == "XDG_DATA_HOME") return xdg;
      return "";
    };
    auto constants = quillon::make_constants(in);
    EXPECT_EQ(constants.basePath.string(), c.base) << c.system;
    EXPECT_EQ(constants.update_path, c.update) << c.system;
  }
  TempDir dir;
  auto in = inputs(dir);
  // HOME is empty here, which shows that XDG_DATA_HOME alone is enough for the update folder.
  in.environment = [](const std::string& name) -> std::string { return name == "XDG_DATA_HOME" ? "/data" : ""; };
  // The serial comes through its own lookup function, separate from `environment`, which returns
  // nothing for that name.
  in.unit_variable = [](const std::string& name) -> std::string { return name == "QG500_SERIAL" ? "Q42" : ""; };
  auto linux_constants = quillon::make_constants(in);
  EXPECT_EQ(linux_constants.update_path, "/data/Quillon/update");
  EXPECT_EQ(linux_constants.QG500Serial, "Q42");
}
