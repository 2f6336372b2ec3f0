// The WebSocket channel actions on a real server on 127.0.0.1, with a real
// configuration and channel file in a temp folder, and Beast clients.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WebSocketServerStart.h"
#include "UserInterface/WorkerPool.h"
#include "UserInterface/WsTestClient.h"
#include "UserInterface/request_test_support.h"
#include "core/Config.h"
#include "requestActions/WsChannelActions.h"
#include "requestActions/deleteChannel.h"
#include "requestActions/getChannelList.h"
#include "requestActions/subscribeChannel.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::WsTestClient;

constexpr const char* kGeneric = "An unhandled error occurred during execution. Please try again!";
constexpr const char* kFallback = "The channel doesn't exist. Subscribing to the 'main' channel.";

class Greet : public Action {
 public:
  Greet() {
    name = "checkUpdate";
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& r, const ActionArgs&) override { r.add_to_Response(Json{{"Response", Json{{"update", false}}}}); }
};

class Ping : public Action {
 public:
  Ping() {
    name = "ping";
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& r, const ActionArgs&) override { r.add_to_Response(Json{{"Response", "pong"}}); }
};

Json parse(const std::optional<std::string>& text) {
  if (!text) return Json();
  return Json::parse(*text);
}

// The service's wiring: configuration-backed channel store, dispatcher,
// channel manager, server and the three channel actions.
class Gateway {
 public:
  explicit Gateway(const Json& savedChannels = Json::object()) : workers(4) {
    set_caller_classifier([](const std::optional<std::string>&, bool) { return std::string("local"); });
    Json file = savedChannels;
    file["version"] = "1.0.0";
    test::write_file(dir.path() / "websocketConfig.json", to_file_text(file));
    cfg = std::make_unique<Config>(ConfigPaths{dir.path(), dir.path() / "websocketConfig.json", dir.path() / "mqttConfig.json"},
                                   Json{{"app", Json::object()}, {"ui", Json::object()}}, env.log);
    Config& config = *cfg;
    WsChannelStore store;
    store.load = [&config] { return config.getWebsocket(); };
    store.save = [&config](const std::string& channel, const Json& c) { config.setWebsocket(c, channel); };
    store.remove = [&config](const std::string& channel) {
      if (!config.getWebsocket().contains(channel)) return false;
      config.removeWebsocket(channel);
      return true;
    };
    dispatcher = std::make_unique<InterpretInterface>(
        [] { return std::vector<ActionPtr>{std::make_shared<Greet>(), std::make_shared<Ping>()}; }, &tokens);
    WsClientSettings clients;
    clients.message_pause = 1ms;
    tamsa = std::make_unique<TamsaSocket>(*dispatcher, store, clients, &workers, &tokens);
    WsServerSettings server;
    server.address = "127.0.0.1";
    server.cert_path = "/nonexistent/cert.pem";
    server.key_path = "/nonexistent/key.pem";
    const int port = test::free_tcp_port();
    server.ws_port = [port] { return port; };
    server.stop_grace = 2s;
    ws = start_websocket_server(*tamsa, server,
                                [&config](TamsaSocket& t) { return make_ws_channel_actions(t, config); });
    ws->restart();
    for (int i = 0; i < 500 && !(ws->listening() && ws->port()); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Gateway() {
    ws->shutdown();
    workers.stop();
    tamsa->stopChannelWorkers();
    ws.reset();
    tamsa.reset();
    set_caller_classifier({});
  }

  std::unique_ptr<WsTestClient> client() {
    auto c = std::make_unique<WsTestClient>(ws->port().value_or(-1));
    EXPECT_EQ(parse(c->next())["Request"], "checkUpdate");
    return c;
  }
  static Json ask(WsTestClient& c, const Json& message) {
    c.send(to_reply_text(message));
    return parse(c.next());
  }
  static Json request(const std::string& command, Json params = nullptr) {
    Json r{{"Request", command}};
    if (!params.is_null()) r["Params"] = std::move(params);
    return r;
  }
  WsConnectionPtr connection_of(WsTestClient& c) {
    for (int i = 0; i < 200; ++i) {
      for (auto& conn : tamsa->clients())
        if (conn->remote_port() == c.local_port()) return conn;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  // The channels the connection belongs to, and every subscriber set's name.
  std::set<std::string> channels_of(const WsConnectionPtr& conn) {
    std::set<std::string> out;
    auto map = tamsa->channelClients();
    std::lock_guard lock(map->mutex);
    for (auto& [name, members] : map->channels)
      if (members.count(conn)) out.insert(name);
    return out;
  }
  bool has_set(const std::string& channel) {
    auto map = tamsa->channelClients();
    std::lock_guard lock(map->mutex);
    return map->channels.count(channel) > 0;
  }
  bool channelSchedulesEmpty(const std::string& channel) { return tamsa->channelSchedules(channel).empty(); }
  Json channel_file() { return Json::parse(test::read_file(dir.path() / "websocketConfig.json")); }

  test::RequestEnvironment env;
  test::TempDir dir;
  TokenManager tokens;
  WorkerPool workers;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::unique_ptr<TamsaSocket> tamsa;
  std::unique_ptr<WebSocketServer> ws;
};

const Json kNoRequests{{"Requests", Json::array()}};

TEST(WsChannelActions, BuiltInTableOrderAsWebSocketOnlyActions) {
  test::RequestEnvironment env;
  InterpretInterface dispatcher;
  TamsaSocket socket(dispatcher);
  test::TempDir dir;
  Config cfg(ConfigPaths{dir.path(), dir.path() / "w.json", dir.path() / "m.json"}, Json::object(), env.log);
  auto actions = make_ws_channel_actions(socket, cfg);
  ASSERT_EQ(actions.size(), 3u);
  const char* names[] = {"subscribeChannel", "getChannelList", "deleteChannel"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(actions[i]->name, names[i]);
    EXPECT_TRUE(actions[i]->wsOnly());
    EXPECT_EQ(actions[i]->tokenRequire(), EtokenRequireLevel::requireOnAccessPoint);
    EXPECT_TRUE(actions[i]->deprecatedNames.empty());
  }
}

TEST(WsChannelActions, RefusedOverHttpAndNothingChanges) {
  Gateway gw(Json{{"a", kNoRequests}});
  for (const char* command : {"subscribeChannel", "getChannelList", "deleteChannel"}) {
    Request r(Gateway::request(command, Json{{"channel", "a"}}), std::string("127.0.0.1"), false);
    gw.dispatcher->interpret_Request(r);
    Json reply = Json::parse(r.get_response_to_send());
    EXPECT_EQ(reply["Status"], "error") << command;
    EXPECT_EQ(reply["StatusMessage"], "Request is websocket only") << command;
  }
  EXPECT_TRUE(gw.channel_file().contains("a"));
  EXPECT_TRUE(gw.has_set("a"));
}

TEST(WsChannelActions, SubscribeMovesTheConnectionToOneChannel) {
  Gateway gw(Json{{"a", kNoRequests}, {"b", kNoRequests}});
  auto c = gw.client();
  auto conn = gw.connection_of(*c);
  ASSERT_TRUE(conn);
  struct Case {
    Json channel;
    Json status;
    std::set<std::string> after;
  };
  // Each row runs on the state the row before left.
  const Case cases[] = {
      {"a", "ok", {"a"}},
      {"b", "ok", {"b"}},
      {"b", "ok", {"b"}},                // again: still only that one
      {"A", kFallback, {"main"}},        // names are exact, case included
      {"main", "ok", {"main"}},          // "main" has a subscriber set now
      {"a", "ok", {"a"}},
      {"nosuch", kFallback, {"main"}},   // leaves "a" for "main"
      {5, kFallback, {"main"}},          // a truthy non-text names nothing
  };
  for (const auto& row : cases) {
    Json reply = Gateway::ask(*c, Gateway::request("subscribeChannel", Json{{"channel", row.channel}}));
    EXPECT_EQ(reply["Request"], "subscribeChannel");
    EXPECT_FALSE(reply.contains("Response")) << reply;
    if (row.status == "ok") {
      EXPECT_EQ(reply["Status"], "ok") << row.channel;
      EXPECT_FALSE(reply.contains("StatusMessage"));
    } else {
      EXPECT_EQ(reply["Status"], "error") << row.channel;
      EXPECT_EQ(reply["StatusMessage"], row.status) << row.channel;
    }
    EXPECT_EQ(gw.channels_of(conn), row.after) << row.channel;
  }
  // No channel's settings were touched, none was saved by subscribing.
  Json file = gw.channel_file();
  EXPECT_FALSE(file.contains("main"));
  EXPECT_EQ(file["a"], kNoRequests);
}

TEST(WsChannelActions, MissingChannelParameterChangesNothing) {
  Gateway gw(Json{{"a", kNoRequests}});
  auto c = gw.client();
  auto conn = gw.connection_of(*c);
  ASSERT_EQ(Gateway::ask(*c, Gateway::request("subscribeChannel", Json{{"channel", "a"}}))["Status"], "ok");
  struct Case {
    Json params;
    std::string message;
  };
  const Case cases[] = {
      {Json::object(), "The \"channel\" parameter is missing"},
      {Json{{"channel", nullptr}}, "The \"channel\" parameter is missing"},
      {Json{{"channel", ""}}, "The \"channel\" parameter is missing"},
      {Json{{"channel", 0}}, "The \"channel\" parameter is missing"},
      {Json{{"channel", false}}, "The \"channel\" parameter is missing"},
      {Json{{"channel", Json::array()}}, "The \"channel\" parameter is missing"},
      {Json{{"Channel", "a"}}, "The \"channel\" parameter is missing"},
      {Json("a"), "The \"Params\" must be an object, The \"channel\" parameter is missing"},
  };
  for (const char* command : {"subscribeChannel", "deleteChannel"}) {
    for (const auto& row : cases) {
      Json reply = Gateway::ask(*c, Gateway::request(command, row.params));
      EXPECT_EQ(reply["Status"], "error") << command << " " << row.params;
      EXPECT_EQ(reply["StatusMessage"], row.message) << command << " " << row.params;
    }
    Json reply = Gateway::ask(*c, Json{{"Request", command}});  // no "Params" at all
    EXPECT_EQ(reply["StatusMessage"], "The \"channel\" parameter is missing") << command;
  }
  EXPECT_EQ(gw.channels_of(conn), std::set<std::string>{"a"});
  EXPECT_TRUE(gw.channel_file().contains("a"));
}

TEST(WsChannelActions, ListShowsSavedChannelsInOrderWithTheirNames) {
  Gateway gw;
  auto c = gw.client();
  EXPECT_EQ(Gateway::ask(*c, Gateway::request("getChannelList"))["Response"], Json::array());

  const Json first{{"Channel", "zeta"}, {"Requests", Json::array()}, {"note", 1}};
  const Json second{{"Requests", Json::array()}, {"Channel", "alpha"}};
  EXPECT_EQ(Gateway::ask(*c, first)["Status"], "ok");
  EXPECT_EQ(Gateway::ask(*c, second)["Status"], "ok");
  // A saved "Channel" key inside the settings gives way to the name.
  gw.cfg->setWebsocket(Json{{"Channel", "other"}, {"Requests", Json::array()}}, "inner");

  Json reply = Gateway::ask(*c, Gateway::request("getChannelList", Json{{"ignored", true}}));
  EXPECT_EQ(reply["Status"], "ok");
  const Json expected = Json::parse(R"([
    {"Requests": [], "note": 1, "Channel": "zeta"},
    {"Requests": [], "Channel": "alpha"},
    {"Channel": "inner", "Requests": []}
  ])");
  EXPECT_EQ(reply["Response"], expected);
  EXPECT_EQ(reply["Response"][2].begin().key(), "Channel");
  // The saved settings did not take the added key, and "version" is never listed.
  EXPECT_FALSE(gw.cfg->getWebsocket()["zeta"].contains("Channel"));
  for (auto& entry : reply["Response"]) EXPECT_NE(entry["Channel"], "version");
}

TEST(WsChannelActions, DeleteDropsSubscribersSettingsAndSchedules) {
  const Json periodic{{"Requests", Json::array({Json{{"Request", "ping"}, {"Interval", 100}, {"startSync", 0}}})}};
  Gateway gw(Json{{"a", periodic}, {"b", kNoRequests}});
  auto member = gw.client();
  auto other = gw.client();
  auto memberConn = gw.connection_of(*member);
  auto otherConn = gw.connection_of(*other);
  ASSERT_EQ(Gateway::ask(*other, Gateway::request("subscribeChannel", Json{{"channel", "b"}}))["Status"], "ok");
  member->send(to_reply_text(Gateway::request("subscribeChannel", Json{{"channel", "a"}})));
  ASSERT_FALSE(gw.channelSchedulesEmpty("a"));

  // Sent by a subscriber of that very channel: answered on its connection.
  member->send(to_reply_text(Gateway::request("deleteChannel", Json{{"channel", "a"}})));
  Json reply;
  for (int i = 0; i < 100; ++i) {
    reply = parse(member->next());
    if (reply.value("Request", "") == "deleteChannel") break;
  }
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"], Json({{"message", "The channel has been deleted successfully"}}));

  EXPECT_TRUE(gw.channels_of(memberConn).empty());
  EXPECT_FALSE(gw.has_set("a"));
  EXPECT_TRUE(gw.channelSchedulesEmpty("a"));
  EXPECT_FALSE(gw.channel_file().contains("a"));
  EXPECT_TRUE(gw.channel_file().contains("b"));
  EXPECT_EQ(gw.channels_of(otherConn), std::set<std::string>{"b"});

  // Still connected, but out of every channel: a broadcast reaches "b" only.
  gw.tamsa->sendAll(Json{{"broadcast", 1}});
  EXPECT_EQ(parse(other->next())["broadcast"], 1);
  for (;;) {  // pushes queued before the deletion may still arrive
    Json next = Gateway::ask(*member, Gateway::request("getChannelList"));
    ASSERT_FALSE(next.contains("broadcast")) << next;
    if (next.value("Request", "") == "getChannelList") {
      EXPECT_EQ(next["Response"], Json::parse(R"([{"Requests": [], "Channel": "b"}])"));
      break;
    }
  }
  // The deleted name is gone for good.
  reply = Gateway::ask(*member, Gateway::request("deleteChannel", Json{{"channel", "a"}}));
  EXPECT_EQ(reply["StatusMessage"], "Error delete channel");
  reply = Gateway::ask(*member, Gateway::request("subscribeChannel", Json{{"channel", "a"}}));
  EXPECT_EQ(reply["StatusMessage"], kFallback);
  EXPECT_EQ(gw.channels_of(memberConn), std::set<std::string>{"main"});
}

TEST(WsChannelActions, AChannelFileThatCannotBeWrittenStillEndsTheDeletedChannelsRequests) {
  const Json periodic{{"Requests", Json::array({Json{{"Request", "ping"}, {"Interval", 100}, {"startSync", 0}}})}};
  Gateway gw(Json{{"a", periodic}});
  auto member = gw.client();
  ASSERT_FALSE(gw.channelSchedulesEmpty("a"));
  // A folder (not empty) where the file should be: no file can replace it.
  const auto file = gw.dir.path() / "websocketConfig.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "held");
  Json reply;
  member->send(to_reply_text(Gateway::request("deleteChannel", Json{{"channel", "a"}})));
  for (int i = 0; i < 100; ++i) {
    reply = parse(member->next());
    if (reply.value("Request", "") == "deleteChannel") break;
  }
  EXPECT_EQ(reply["StatusMessage"], kGeneric);
  EXPECT_FALSE(gw.has_set("a"));
  EXPECT_FALSE(gw.cfg->getWebsocket().contains("a"));
  EXPECT_TRUE(gw.channelSchedulesEmpty("a"));
}

TEST(WsChannelActions, DeleteRefusesWhatIsNotSaved) {
  Gateway gw(Json{{"a", kNoRequests}});
  auto c = gw.client();
  auto conn = gw.connection_of(*c);
  // "main" has a subscriber set only through a fallback: never saved.
  ASSERT_EQ(Gateway::ask(*c, Gateway::request("subscribeChannel", Json{{"channel", "main"}}))["StatusMessage"],
            kFallback);
  struct Case {
    Json channel;
    std::string message;
  };
  const Case cases[] = {
      {"main", "Error delete channel"},
      {"A", "Error delete channel"},
      {7, "Error delete channel"},
      {"version", kGeneric},  // the file's marker has no subscriber set
  };
  for (const auto& row : cases) {
    Json reply = Gateway::ask(*c, Gateway::request("deleteChannel", Json{{"channel", row.channel}}));
    EXPECT_EQ(reply["Status"], "error") << row.channel;
    EXPECT_EQ(reply["StatusMessage"], row.message) << row.channel;
  }
  EXPECT_EQ(gw.channels_of(conn), std::set<std::string>{"main"});
  Json file = gw.channel_file();
  EXPECT_TRUE(file.contains("a"));
  EXPECT_EQ(file["version"], "1.0.0");
}

TEST(WsChannelActions, AsPeriodicRequestsOfAChannel) {
  Gateway gw(Json{{"victim", kNoRequests}});
  auto c = gw.client();
  const Json subscription{
      {"Channel", "runner"},
      {"Requests", Json::array({Json{{"Request", "subscribeChannel"}, {"Params", {{"channel", "runner"}}},
                                     {"Interval", 100}, {"startSync", 0}},
                                Json{{"Request", "getChannelList"}, {"Interval", 100}, {"startSync", 0}},
                                Json{{"Request", "deleteChannel"}, {"Params", {{"channel", "victim"}}},
                                     {"Interval", 100}, {"startSync", 0}}})}};
  c->send(to_reply_text(subscription));
  bool subscribeFailed = false, listed = false, deleted = false;
  for (int i = 0; i < 300 && !(subscribeFailed && listed && deleted); ++i) {
    Json m = parse(c->next());
    ASSERT_FALSE(m.is_null());
    const std::string command = m.value("Request", "");
    if (command == "subscribeChannel") {
      EXPECT_EQ(m["StatusMessage"], kGeneric);  // no connection there
      subscribeFailed = true;
    } else if (command == "getChannelList") {
      listed = m["Status"] == "ok";
    } else if (command == "deleteChannel" && m["Status"] == "ok") {
      deleted = true;
    }
  }
  EXPECT_TRUE(subscribeFailed);
  EXPECT_TRUE(listed);
  EXPECT_TRUE(deleted);
  EXPECT_FALSE(gw.channel_file().contains("victim"));
  EXPECT_TRUE(gw.channel_file().contains("runner"));
}

}  // namespace
}  // namespace quillon
