// Settings changed the hard way on the running gateway: clients that move
// the three listening ports at the same time, ports the gateway cannot
// take (refused before saving; reported at start-up), and a kill during
// the writes of the settings files.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/E2eWorld.h"
#include "support/HeldPort.h"
#include "support/TestSupport.h"

namespace quillon::e2e {
namespace {

using Clock = std::chrono::steady_clock;

Json set_config_via(int port, const Json& app) {
  return http_post(port, to_reply_text(Json{{"Request", "setConfig"}, {"Params", {{"app", app}}}})).json();
}

// The gateway with its web front on a port of the test's: the front's API
// forwarding is the one door that stays put while the API port moves.
struct FrontedGateway {
  explicit FrontedGateway(Json app = Json::object()) : gw([&] {
    app["activeUI"] = true;
    return app;
  }()) {
    test::write_file(gw.folder() / "assets" / "installation.json", to_file_text(Json{{"webFrontPort", web_port}}));
  }
  int web_port = test::free_tcp_port();
  GatewayProcess gw;
};

Json saved_app(const GatewayProcess& gw) { return Json::parse(whole_file(gw.folder() / "config.json"))["app"]; }

TEST(SettingsRace, FourClientsMovingThreePortsAreAllAnsweredAndTheServicesEndOnTheSavedPorts) {
  FrontedGateway fronted;
  GatewayProcess& gw = fronted.gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  ASSERT_TRUE(eventually([&] { return port_accepts(fronted.web_port); })) << gw.output();

  constexpr int kClients = 4;
  constexpr int kRounds = 50;
  constexpr int kPortsPerSetting = 3;
  const char* keys[] = {"deviceTcpPort", "tcpPort", "wsPort"};
  // Each client moves each setting among ports of its own.
  std::vector<std::vector<std::vector<int>>> pools(kClients, std::vector<std::vector<int>>(3));
  for (auto& client : pools) {
    for (auto& setting : client) {
      for (int i = 0; i < kPortsPerSetting; ++i) setting.push_back(test::free_tcp_port());
    }
  }
  std::atomic<int> answered{0}, saved{0};
  std::atomic<long long> slowest_ms{0};
  std::vector<std::string> failures[kClients];
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        Json app;
        for (int k = 0; k < 3; ++k) app[keys[k]] = pools[c][k][static_cast<std::size_t>(round % kPortsPerSetting)];
        const auto start = Clock::now();
        try {
          const HttpReply reply = http_post(fronted.web_port,
                                            to_reply_text(Json{{"Request", "setConfig"}, {"Params", {{"app", app}}}}),
                                            std::chrono::seconds(10));
          ++answered;
          const Json body = Json::parse(reply.body, nullptr, false);
          if (body.is_object() && body.value("Status", "") == "ok") ++saved;
        } catch (const std::exception& e) {
          failures[c].push_back(std::string("round ") + std::to_string(round) + ": " + e.what());
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        long long seen = slowest_ms.load();
        while (ms > seen && !slowest_ms.compare_exchange_weak(seen, ms)) {
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  for (int c = 0; c < kClients; ++c) EXPECT_TRUE(failures[c].empty()) << failures[c].front();
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_LE(slowest_ms.load(), 10000);
  // The others met the API between two of its ports (the front answers 500).
  EXPECT_GT(saved.load(), kClients * kRounds / 2) << "most changes should be saved";
  RecordProperty("saved", saved.load());

  // The services settle on what config.json holds, and on nothing else.
  const Json app = saved_app(gw);
  const int api_port = app["tcpPort"].get<int>();
  const int ws_port = app["wsPort"].get<int>();
  const int instrument_port = app["deviceTcpPort"].get<int>();
  EXPECT_TRUE(eventually([&] {
    return tcp_port_listening(api_port) && tcp_port_listening(ws_port) && tcp_port_listening(instrument_port);
  }, std::chrono::seconds(15))) << app.dump();
  EXPECT_EQ(api(api_port, "getConfig")["Response"]["app"], app);
  for (const auto& client : pools) {
    for (int k = 0; k < 3; ++k) {
      for (int port : client[static_cast<std::size_t>(k)]) {
        if (port == api_port || port == ws_port || port == instrument_port) continue;
        // Which server still holds an earlier port, and what the gateway said, for a failure.
        EXPECT_TRUE(eventually([&] { return !tcp_port_listening(port); }, std::chrono::seconds(15)))
            << keys[k] << " port " << port << " still listening; saved " << app.dump() << "\n" << gw.output();
      }
    }
  }
  // An instrument dialling the saved port is polled.
  auto instrument = make_instrument("870", "870077");
  sim::TcpDialer dialer(instrument, instrument_port);
  EXPECT_TRUE(eventually([&] { return !entry_of(api(api_port, "getResults"), "870077").is_null(); },
                         std::chrono::seconds(60)));
  dialer.stop();
}

TEST(SettingsRace, PortsTheGatewayCannotTakeAreRefusedAndConfigJsonKeepsEveryByte) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  const int api_port = world.gw.ports().api;
  ASSERT_EQ(world.api("setConfig", Json{{"app", Json::object()}}).value("Status", ""), "ok");
  const std::string before = whole_file(world.gw.folder() / "config.json");
  test::HeldPort held(test::free_tcp_port());
  for (const char* key : {"deviceTcpPort", "tcpPort", "wsPort"}) {
    Json reply = set_config_via(api_port, {{key, held.port()}});
    EXPECT_EQ(reply.value("Status", ""), "error") << key;
    EXPECT_EQ(reply.value("StatusMessage", ""), "Port " + std::to_string(held.port()) + " cannot be opened: already in use")
        << key;
    EXPECT_EQ(whole_file(world.gw.folder() / "config.json"), before) << key;
  }
  Json same = set_config_via(api_port, {{"wsPort", world.gw.ports().api}});
  EXPECT_EQ(same.value("StatusMessage", ""),
            "Port " + std::to_string(api_port) + " cannot be opened: it is also set for tcpPort");
  EXPECT_EQ(whole_file(world.gw.folder() / "config.json"), before);
  // Every service still serves where it did.
  world.dial("870", "870078");
  EXPECT_TRUE(world.wait_results({"870078"}));
  EXPECT_TRUE(port_accepts(world.gw.ports().ws));
}

TEST(SettingsRace, ASavedPortThatCannotBeTakenIsReportedNextToTheReadyLine) {
  test::HeldPort api_taken(test::free_tcp_port());
  test::HeldPort instruments_taken(test::free_tcp_port());
  GatewayProcess gw({{"tcpPort", api_taken.port()}, {"deviceTcpPort", instruments_taken.port()}});
  ASSERT_TRUE(gw.start()) << gw.output();
  const std::string out = gw.output();
  // The API takes the next free port and says so, on standard output and in the log.
  std::smatch found;
  const std::regex fallback("The saved tcpPort " + std::to_string(api_taken.port()) +
                            " cannot be taken \\(already in use\\): the HTTP API server listens on ([0-9]+) instead");
  ASSERT_TRUE(std::regex_search(out, found, fallback)) << out;
  const int used = std::stoi(found[1]);
  EXPECT_EQ(api(used, "getConfig").value("Status", ""), "ok");
  EXPECT_TRUE(gw.log_shows("warning.log", found[0]));
  // The instrument server has no fallback: the line after "ready" names it.
  const std::string missing = "Not started: the instrument server (cannot listen on 0.0.0.0:" +
                              std::to_string(instruments_taken.port()) + ": Address already in use)";
  const auto ready = out.find("Quillon is ready!\n");
  ASSERT_NE(ready, std::string::npos) << out;
  EXPECT_NE(out.find(missing, ready), std::string::npos) << out.substr(ready);
  EXPECT_TRUE(gw.log_shows("warning.log", missing));
}

TEST(SettingsRace, AKillDuringSettingsWritesLeavesNoTemporaryFileAfterTheNextStart) {
  GatewayProcess gw;
  const fs::path folder = gw.folder();
  const std::string page_text(48 * 1024, 'q');
  for (int burst = 0; burst < 3; ++burst) {
    ASSERT_TRUE(gw.start()) << gw.output();
    const int port = Json::parse(whole_file(folder / "config.json"))["app"]["tcpPort"].get<int>();
    std::atomic<bool> writing{true};
    std::atomic<int> writes{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; writing.load(); ++i) {
          try {
            Json ui = {{"note" + std::to_string(w), page_text}, {"n", i}};
            Json envelope = {{"Request", "setConfig"}, {"Params", {{"ui", ui}}}};
            http_post(port, to_reply_text(envelope), std::chrono::seconds(5));
            ++writes;
          } catch (const std::exception&) {
            return;  // the gateway is gone
          }
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return writes.load() >= 20 * (burst + 1); }, std::chrono::seconds(60)));
    gw.kill_hard();
    writing = false;
    for (auto& writer : writers) writer.join();
  }
  // What a kill mid-write leaves, whether or not the bursts above hit one.
  for (const char* name : {"config.json.tmp-999999-3", "websocketConfig.json.tmp-999999-4", "mqttp.tmp-999999-5",
                           "password.tmp-999999-6"}) {
    test::write_file(folder / name, "half a file");
  }
  test::write_file(folder / "config.json.tmp-notes", "not the writer's name");
  ASSERT_TRUE(gw.start()) << gw.output();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{"config.json.tmp-notes"});
  EXPECT_EQ(Json::parse(whole_file(folder / "config.json"))["app"]["tcpPort"], gw.ports().api);
  EXPECT_TRUE(gw.log_shows("warning.log", "Removed a file left by a write that was cut short: config.json.tmp-999999-3"));
}

}  // namespace
}  // namespace quillon::e2e
