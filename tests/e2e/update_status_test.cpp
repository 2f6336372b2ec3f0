// The self-update on the built gateway: the update status before
// "Quillon is ready!", the "checkUpdate" greeting of every WebSocket client,
// and the download events, with the update host unset as shipped and with
// an update host that does not answer.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/E2eClients.h"
#include "e2e/GatewayProcess.h"
#include "e2e/WsGreeting.h"

namespace quillon::e2e {
namespace {


TEST(UpdateStatus, WithoutAnUpdateHostStartUpAndEveryClientAreToldTheSettingIsMissing) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const std::string out = gw.output();
  const std::size_t status = out.find("Unable to check for updates: the installation setting \"updateServerHost\"");
  ASSERT_NE(status, std::string::npos) << out;
  EXPECT_LT(status, out.find("Quillon is ready!")) << out;

  test::WsTestClient client(gw.ports().ws);
  Json greeting = take_greeting(client);
  EXPECT_EQ(greeting["Response"], (Json{{"available", false}, {"downloaded", false}})) << greeting.dump();
  EXPECT_NE(greeting.value("warnings", "").find("\"updateServerHost\" is not set in "), std::string::npos)
      << greeting.dump();

  // The greeting comes first, before the answer to the client's own request.
  test::WsTestClient second(gw.ports().ws);
  second.send(to_reply_text(Json{{"Request", "getVersion"}}));
  take_greeting(second);
  auto version = second.next(std::chrono::seconds(20));
  ASSERT_TRUE(version);
  EXPECT_EQ(Json::parse(*version)["Response"]["version"], api(gw.ports().api, "getVersion")["Response"]["version"]);
  EXPECT_EQ(api(gw.ports().api, "getVersion")["Response"]["version"].get<std::string>().rfind("1.0.0", 0), 0u);

  // The check is off, not failing: every check answers as before and only
  // the start-up line, at information level, names the missing setting.
  for (int i = 0; i < 3; ++i) {
    Json checked = api(gw.ports().api, "checkUpdate");
    EXPECT_EQ(checked["Response"], (Json{{"available", false}, {"downloaded", false}})) << checked.dump();
    test::WsTestClient another(gw.ports().ws);
    take_greeting(another);
  }
  gw.interrupt();
  const std::string errors = gw.log("error.log");
  EXPECT_EQ(errors.find("updateServerHost"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Unexpected error"), std::string::npos) << errors;
  std::vector<std::string> mentions;
  std::istringstream debug(gw.log("debug.log"));
  for (std::string line; std::getline(debug, line);) {
    if (line.find("\"updateServerHost\" is not set") != std::string::npos) mentions.push_back(line);
  }
  ASSERT_EQ(mentions.size(), 1u) << gw.log("debug.log");
  EXPECT_NE(mentions[0].find("INFO"), std::string::npos) << mentions[0];
  EXPECT_NE(mentions[0].find("Unable to check for updates: "), std::string::npos) << mentions[0];
}

TEST(UpdateStatus, DownloadWithoutAnUpdateHostFailsAndSubscribersHearBothEnds) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  test::WsTestClient client(gw.ports().ws);
  take_greeting(client);
  client.send(to_reply_text(Json{{"Channel", "ui"}, {"Requests", Json::array()}}));
  auto ack = client.next(std::chrono::seconds(20));
  ASSERT_TRUE(ack);
  EXPECT_EQ(Json::parse(*ack).value("Channel", ""), "ui") << *ack;

  EXPECT_EQ(api(gw.ports().api, "downloadUpdate")["Response"], (Json{{"status", "downloading"}}));
  for (const char* state : {"downloading", "failed"}) {
    auto pushed = client.next(std::chrono::seconds(20));
    ASSERT_TRUE(pushed) << state;
    EXPECT_EQ(Json::parse(*pushed), (Json{{"Request", "downloadUpdate"}, {"Response", {{"status", state}}}}));
  }
  // Nothing downloaded: the installation is refused and the gateway keeps running.
  Json install = api(gw.ports().api, "installUpdate");
  EXPECT_EQ(install.value("Status", ""), "error") << install.dump();
  EXPECT_TRUE(gw.running());
  EXPECT_EQ(api(gw.ports().api, "checkUpdate")["Response"]["downloaded"], false);
}

TEST(UpdateStatus, AnUpdateHostThatDoesNotAnswerStillReachesReady) {
  const int silent = test::free_tcp_port();
  GatewayProcess gw(Json::object(), [silent](const fs::path& folder) {
    GatewayProcess::link_built_program(folder);
    test::write_file(folder / "assets/installation.json",
                     to_file_text(Json{{"updateServerHost", "127.0.0.1:" + std::to_string(silent)}}));
  });
  ASSERT_TRUE(gw.start()) << gw.output();
  EXPECT_NE(gw.output().find("You have the latest app version"), std::string::npos) << gw.output();
  EXPECT_NE(gw.log("error.log").find("Unexpected error: GET https://127.0.0.1:" + std::to_string(silent) +
                                     "/downloads/quillon/update.json failed"),
            std::string::npos)
      << gw.log("error.log");
  test::WsTestClient client(gw.ports().ws);
  Json greeting = take_greeting(client);
  EXPECT_EQ(greeting["Response"], (Json{{"available", false}, {"downloaded", false}})) << greeting.dump();
  EXPECT_FALSE(greeting.contains("warnings")) << greeting.dump();
}

}  // namespace
}  // namespace quillon::e2e
