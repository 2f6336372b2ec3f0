// The running gateway follows each governed setting that "setConfig" changes
// over HTTP or WebSocket, at once and without a restart; settings its readers
// could not use are refused and config.json keeps every byte.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "e2e/LoopbackRelay.h"
#include "support/RelayTestServer.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

// Tests start a gateway process of their own, change settings through its API and watch the effect
// from outside: which ports accept, what replies say, and what config.json holds. set_config wraps
// parameters in a request envelope, posts it and returns the parsed reply, while next_where and
// is_reply_to pick the wanted message out of WebSocket traffic. A reply and the effect of a change
// are separate steps, so a test checks Status first and then polls until a deadline for a port to
// open or close.
Json set_config(int port, const Json& params, const Json& reload = nullptr) {
  Json envelope = {{"Request", "setConfig"}, {"Params", params}};
  // The key is left out altogether unless a caller passes a value; the reload test relies on that
  // to compare a change with "Reload" and one without it.
  if (!reload.is_null()) envelope["Reload"] = reload;
  return http_post(port, to_reply_text(envelope)).json();
}

// The next message of `client` that `wanted` accepts, skipping the others.
std::optional<Json> next_where(test::WsTestClient& client, const std::function<bool(const Json&)>& wanted,
                               std::chrono::seconds limit = std::chrono::seconds(20)) {
  // One deadline covers the whole search. Each wait gets only what is left of it: with a limit of
  // 20 s and 15 s spent on skipped messages, the next wait is at most 5 s, so steady unwanted
  // traffic cannot prolong the test.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto text = client.next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!text) return std::nullopt;
    // Parsing with exceptions off turns malformed text into a discarded value, which is still
    // handed to the predicate. A predicate must therefore check is_object() before it calls
    // value(), which throws on anything but an object.
    Json message = Json::parse(*text, nullptr, false);
    if (wanted(message)) return message;
  }
  return std::nullopt;
}

bool is_reply_to(const Json& message, const char* command) {
  return message.is_object() && message.value("Request", "") == command;
}

TEST(SettingsFollow, TheApiServerMovesToTheNewPortAfterAnsweringOnTheOld) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const int old_port = gw.ports().api;
  const int new_port = test::free_tcp_port();
  Json reply = set_config(old_port, {{"app", {{"tcpPort", new_port}}}});
  EXPECT_EQ(reply.value("Status", ""), "ok") << reply.dump();
  ASSERT_TRUE(eventually([&] { return port_accepts(new_port); }, std::chrono::seconds(10)));
  // Asking over the new port shows that the gateway itself answers there, which a bare accepted
  // connection would not.
  EXPECT_EQ(api(new_port, "getConfig")["Response"]["app"]["tcpPort"], new_port);
  EXPECT_TRUE(eventually([&] { return !port_accepts(old_port); }, std::chrono::seconds(10)));
  EXPECT_EQ(Json::parse(whole_file(gw.folder() / "config.json"))["app"]["tcpPort"], new_port);
}

// Three changes in a row on one gateway: off, on again, then to another port. Only the first goes
// over WebSocket; the later ones need the HTTP API, because the WebSocket server is down or about
// to move.
TEST(SettingsFollow, TheWebSocketServerStopsStartsAndMoves) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const int api_port = gw.ports().api;
  const int ws_port = gw.ports().ws;

  // Stopped by a request that came over it: the reply comes first, then the close.
  {
    test::WsTestClient client(ws_port);
    // This request stops the very server that carries it, so the reply has to be sent before the
    // connection is closed.
    client.send(to_reply_text(Json{{"Request", "setConfig"}, {"Params", {{"app", {{"wsEnabled", false}}}}}}));
    auto reply = next_where(client, [](const Json& m) { return is_reply_to(m, "setConfig"); });
    ASSERT_TRUE(reply) << "no reply before the stop";
    EXPECT_EQ(reply->value("Status", ""), "ok") << reply->dump();
    // 1001 is the WebSocket close code for "going away", which an endpoint gives when it shuts
    // down.
    EXPECT_EQ(client.wait_closed(std::chrono::seconds(20)), 1001);
  }
  EXPECT_TRUE(eventually([&] { return !port_accepts(ws_port); }, std::chrono::seconds(10)));

  // Started again over HTTP, then moved.
  EXPECT_EQ(set_config(api_port, {{"app", {{"wsEnabled", true}}}}).value("Status", ""), "ok");
  // The request named only wsEnabled, so the server has to come back on the port it had before: a
  // partial change leaves the other settings alone.
  ASSERT_TRUE(eventually([&] { return port_accepts(ws_port); }, std::chrono::seconds(10)));
  const int moved = test::free_tcp_port();
  EXPECT_EQ(set_config(api_port, {{"app", {{"wsPort", moved}}}}).value("Status", ""), "ok");
  ASSERT_TRUE(eventually([&] { return port_accepts(moved); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return !port_accepts(ws_port); }, std::chrono::seconds(10)));
  test::WsTestClient client(moved);
  client.send(to_reply_text(Json{{"Request", "getConfig"}}));
  auto reply = next_where(client, [](const Json& m) { return is_reply_to(m, "getConfig"); });
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["Response"]["app"]["wsPort"], moved);
}

TEST(SettingsFollow, TheWebFrontFollowsActiveUiOffAndOnAgain) {
  GatewayProcess gw(Json{{"activeUI", true}});
  const int web_port = test::free_tcp_port();
  // This has to be written before start(), so that the front opens on the test's port from the
  // beginning.
  test::write_file(gw.folder() / "assets" / "installation.json", to_file_text(Json{{"webFrontPort", web_port}}));
  ASSERT_TRUE(gw.start()) << gw.output();
  const int api_port = gw.ports().api;
  // Serving: its API forwarding answers.
  auto front_answers = [&] {
    // A refused connection or an unreadable body throws; counting that as "not yet" lets
    // eventually go on polling while the front is coming up.
    try {
      return http_post(web_port, R"({"Request": "getConfig"})", std::chrono::seconds(10)).json().value("Status", "") ==
             "ok";
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(eventually(front_answers)) << gw.output();

  EXPECT_EQ(set_config(api_port, {{"app", {{"activeUI", false}}}}).value("Status", ""), "ok");
  EXPECT_TRUE(eventually([&] { return !port_accepts(web_port); }, std::chrono::seconds(10)));
  // The API server has to outlive the front, since it takes the request that turns the front on
  // again.
  EXPECT_EQ(api(api_port, "getConfig")["Response"]["app"]["activeUI"], false);

  EXPECT_EQ(set_config(api_port, {{"app", {{"activeUI", true}}}}).value("Status", ""), "ok");
  EXPECT_TRUE(eventually(front_answers, std::chrono::seconds(10))) << gw.output();
  // Turned off through the front itself: the reply still comes back on it.
  Json reply = http_post(web_port, to_reply_text(Json{{"Request", "setConfig"}, {"Params", {{"app", {{"activeUI", false}}}}}}))
                   .json();
  EXPECT_EQ(reply.value("Status", ""), "ok") << reply.dump();
  EXPECT_TRUE(eventually([&] { return !port_accepts(web_port); }, std::chrono::seconds(10)));
  EXPECT_EQ(Json::parse(whole_file(gw.folder() / "config.json"))["app"]["activeUI"], false);
}

TEST(SettingsFollow, AWebSocketMoveAnswersOnTheOldConnectionThenOpensTheNewPort) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const int old_port = gw.ports().ws;
  const int moved = test::free_tcp_port();
  // Connected before the change, so that the test sees what the move does to a link already open:
  // it is answered, then closed, and not carried over to the new port.
  test::WsTestClient client(old_port);
  client.send(to_reply_text(Json{{"Request", "setConfig"}, {"Params", {{"app", {{"wsPort", moved}}}}}}));
  auto reply = next_where(client, [](const Json& m) { return is_reply_to(m, "setConfig"); });
  ASSERT_TRUE(reply) << "no reply before the move";
  EXPECT_EQ(reply->value("Status", ""), "ok") << reply->dump();
  EXPECT_EQ(client.wait_closed(std::chrono::seconds(20)), 1001);
  ASSERT_TRUE(eventually([&] { return port_accepts(moved); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return !port_accepts(old_port); }, std::chrono::seconds(10)));
}

TEST(SettingsFollow, TheInstrumentServerStopsAndStartsOnItsPort) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  const int api_port = world.gw.ports().api;
  const int instruments = world.gw.ports().instruments;
  // The starting point: without it, the wait for a closed port below would also pass for a server
  // that had never listened.
  ASSERT_TRUE(port_accepts(instruments));

  EXPECT_EQ(set_config(api_port, {{"app", {{"deviceTcpServer", false}}}}).value("Status", ""), "ok");
  EXPECT_TRUE(eventually([&] { return !port_accepts(instruments); }, std::chrono::seconds(10)));

  // Started on another port: an instrument dialling it is polled.
  const int moved = test::free_tcp_port();
  // Both keys travel in one request, so the server must start directly on the new port and not on
  // the one it held before it was stopped.
  EXPECT_EQ(set_config(api_port, {{"app", {{"deviceTcpServer", true}, {"deviceTcpPort", moved}}}}).value("Status", ""),
            "ok");
  ASSERT_TRUE(eventually([&] { return port_accepts(moved); }, std::chrono::seconds(10)));
  auto instrument = make_instrument("870", "870031");
  sim::TcpDialer dialer(instrument, moved);
  EXPECT_TRUE(world.wait_results({"870031"})) << world.api("getResults").dump();
  dialer.stop();
}

TEST(SettingsFollow, TheCloudRelayFollowsNeridaOnAndOff) {
  test::TempDir certs_folder;
  const test::TestCertificates certs = test::make_test_certificates(certs_folder.path());
  test::RelayTestServer relay(certs.server_cert, certs.server_key);
  World world;  // the relay off, as the test's settings have it
  point_relay_at(world.gw, certs, relay.port());
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("630", "630041");
  // The instrument is already polled while the relay is off, so the session that opens later comes
  // from the changed setting and not from an instrument's arrival.
  ASSERT_TRUE(world.wait_results({"630041"}));
  EXPECT_EQ(relay.accepted(), 0);

  const int api_port = world.gw.ports().api;
  EXPECT_EQ(set_config(api_port, {{"app", {{"nerida", true}}}}).value("Status", ""), "ok");
  auto session = relay.next_session(std::chrono::seconds(60));
  ASSERT_TRUE(session) << world.gw.output();
  // The question enters at the relay's end and the answer carries the simulated instrument's
  // serial number, so the exchange has passed through the gateway in both directions.
  session->send("#1,N?;");
  EXPECT_EQ(session->read_until(";"), "#1,N630041;");

  EXPECT_EQ(set_config(api_port, {{"app", {{"nerida", false}}}}).value("Status", ""), "ok");
  EXPECT_TRUE(session->peer_closed(std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] {
    Json entry = entry_of(world.api("getStatus"), "630041");
    // The default is true so that a missing field does not pass as "off"; polling goes on until
    // the entry says false outright.
    return entry.is_object() && entry.value("nerida", true) == false;
  }));
}

TEST(SettingsFollow, TheAccessRuleFollowsTheExternalLoginSetting) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const int port = gw.ports().api;
  // A browser outside the hotspot, as the web front forwards it.
  const std::vector<std::pair<std::string, std::string>> remote = {{"X-Forwarded-For", "203.0.113.7"}};
  // The forwarding header alone makes this request count as remote. set_config posts to the same
  // port without it, so the test can still change the setting while remote requests are refused.
  auto remote_status = [&] {
    return http_post(port, R"({"Request": "getStatus"})", std::chrono::seconds(30), "application/json", remote).json();
  };
  EXPECT_EQ(remote_status().value("StatusMessage", ""), "Invalid or missing token");

  EXPECT_EQ(set_config(port, {{"app", {{"disabledExternalLogin", true}}}}).value("Status", ""), "ok");
  Json let_in = remote_status();
  EXPECT_NE(let_in.value("StatusMessage", ""), "Invalid or missing token") << let_in.dump();
  EXPECT_EQ(let_in.value("Request", ""), "getStatus");

  EXPECT_EQ(set_config(port, {{"app", {{"disabledExternalLogin", false}}}}).value("Status", ""), "ok");
  EXPECT_EQ(remote_status().value("StatusMessage", ""), "Invalid or missing token");
}

TEST(SettingsFollow, ReloadReachesEverySubscribedWebSocketClient) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  test::WsTestClient client(gw.ports().ws);
  client.send(to_reply_text(Json{{"Channel", "ui"}, {"Requests", Json::array()}}));
  // The subscription and the change below use different connections, with no order between them.
  // Waiting for the channel's answer keeps the notice from being sent before the client is
  // subscribed.
  ASSERT_TRUE(next_where(client, [](const Json& m) { return m.is_object() && m.value("Channel", "") == "ui"; }));

  EXPECT_EQ(set_config(gw.ports().api, {{"ui", {{"darkMode", true}}}}, true).value("Status", ""), "ok");
  auto notice = next_where(client, [](const Json& m) { return is_reply_to(m, "reloadUI"); });
  ASSERT_TRUE(notice) << "no reloadUI";
  EXPECT_EQ(notice->value("Status", ""), "ok");

  // Without "Reload" no notice follows: the next message is the reply asked for.
  EXPECT_EQ(set_config(gw.ports().api, {{"ui", {{"darkMode", false}}}}).value("Status", ""), "ok");
  client.send(to_reply_text(Json{{"Request", "getConfig"}}));
  // Accepting either message makes the first one decide: a stray reloadUI ahead of the reply would
  // be returned here and fail the next check. This proves absence without sitting out a timeout.
  auto next = next_where(client, [](const Json& m) { return is_reply_to(m, "reloadUI") || is_reply_to(m, "getConfig"); });
  ASSERT_TRUE(next);
  EXPECT_TRUE(is_reply_to(*next, "getConfig")) << next->dump();
  EXPECT_EQ((*next)["Response"]["ui"], (Json{{"darkMode", false}}));
}

TEST(SettingsFollow, BadSettingsAreRefusedAndConfigJsonKeepsEveryByte) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const int port = gw.ports().api;
  ASSERT_EQ(set_config(port, Json::object()).value("Status", ""), "ok");  // the file in the program's own form
  const std::string before = whole_file(gw.folder() / "config.json");
  const Json bad[] = {
      {{"app", {{"tcpPort", "8000"}}}},
      {{"app", {{"wsPort", 123456}}}},
      {{"app", {{"mqtt", {{"enabled", "sometimes"}}}}}},
      {{"app", "none"}},
      {{"app", {{"autoDownload", {{"path", "../../etc"}}}}}},
  };
  for (const Json& params : bad) {
    Json reply = set_config(port, params);
    EXPECT_EQ(reply.value("Status", ""), "error") << params.dump();
    // Compared after each case, so that a failure names the parameters that changed the file.
    EXPECT_EQ(whole_file(gw.folder() / "config.json"), before) << params.dump();
  }
  // These go through another command, but its settings live in the same config.json, so the same
  // bytes must survive.
  const Json bad_dav[] = {
      {{"storageLimit", 5}, {"storageLimitUnit", "tb"}},
      {{"storageLimit", "5"}, {"storageLimitUnit", "gb"}},
      {{"path", (gw.folder() / "quillon" / "store").string()}},  // below a file
      {{"filters", {{"fileTypes", "wav"}}}},
  };
  for (const Json& params : bad_dav) {
    Json reply = http_post(port, to_reply_text(Json{{"Request", "setDavConfig"}, {"Params", params}})).json();
    EXPECT_EQ(reply.value("Status", ""), "error") << params.dump();
    EXPECT_EQ(whole_file(gw.folder() / "config.json"), before) << params.dump();
  }
  // The services still serve on their ports.
  EXPECT_EQ(api(port, "getConfig").value("Status", ""), "ok");
  // One refused case named another wsPort, so this also shows that the refusal did not stop or
  // move the running server.
  EXPECT_TRUE(port_accepts(gw.ports().ws));

  // A sound change of the automatic download is saved.
  Json reply = http_post(port, to_reply_text(Json{{"Request", "setDavConfig"},
                                                  {"Params", {{"enabled", true}, {"storageLimit", 2},
                                                              {"storageLimitUnit", "MB"}}}}))
                   .json();
  EXPECT_EQ(reply.value("Status", ""), "ok") << reply.dump();
  // The flat fields of the request are saved in nested form: storageLimitUnit "MB" ends up as
  // storageClearing.storage.unit under app.autoDownload.
  Json saved = Json::parse(whole_file(gw.folder() / "config.json"))["app"]["autoDownload"];
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["storageClearing"]["storage"]["unit"], "MB");
}

}  // namespace
}  // namespace quillon::e2e
