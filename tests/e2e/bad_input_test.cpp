// Bad input on every door of the built gateway gets a clear answer and costs
// nothing else: every other client and instrument is still served.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "e2e/WsGreeting.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

struct BadInput : testing::Test {
  World world;
  void SetUp() override {
    ASSERT_TRUE(world.start()) << world.gw.output();
    world.dial("870", "870010");
    ASSERT_TRUE(world.wait_results({"870010"}));
  }
  // The good instrument is still answered with its values.
  void expect_still_served() {
    Json e = entry_of(world.api("getResults"), "870010");
    EXPECT_EQ(result_names(e).size(), 5u) << e.dump();
  }
};

TEST_F(BadInput, HttpRequestsGetClearAnswersWhileASilentClientWaits) {
  // Connected, sending nothing (and one stopping half-way): neither holds
  // up anyone else.
  RawClient silent(world.gw.ports().api);
  RawClient halfway(world.gw.ports().api);
  halfway.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"Requ");

  struct Case {
    const char* body;
    int status;
    const char* message;  // StatusMessage; empty: no body
  };
  const Case cases[] = {
      {"{not json", 500, ""},
      {"", 500, ""},
      {"[1, 2]", 500, ""},
      {"{\"Params\": {}}", 500, ""},
      {"{\"Request\": \"noSuchCommand\"}", 200, "Unknown command"},
      {"{\"Request\": 5}", 200, "Unknown command"},
      {"{\"Request\": \"sendRawCommand\"}", 200, "The \"command\" parameter is missing"},
      {"{\"Request\": \"getSetup\"}", 200, "The \"device\" parameter is missing"},
      {"{\"Request\": \"copySetup\"}", 200, "The \"targetDevices\" parameter is missing"},
      {"{\"Request\": \"setSetup\"}", 200, "The \"file\" parameter is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = http_post(world.gw.ports().api, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (*c.message == '\0') {
      EXPECT_EQ(reply.body, "");
    } else {
      Json j = reply.json();
      EXPECT_EQ(j.value("Status", ""), "error");
      EXPECT_EQ(j.value("StatusMessage", ""), c.message);
    }
    expect_still_served();
  }

  // A body over the limit is refused on its announced length, before it is read.
  RawClient big(world.gw.ports().api);
  big.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(5 << 20) + "\r\n\r\n{\"Request\": \"getResults\", \"x\": \"" + std::string(60000, 'a'));
  auto [answer, closed] = big.read_all();
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.0 413", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Request body too large"), std::string::npos) << answer.substr(0, 200);
  expect_still_served();
  EXPECT_TRUE(world.gw.running());
}

TEST_F(BadInput, WronglyTypedParametersAreNamedInTheReply) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"Request": "getResultsHistory", "Params": {"results": {"a": 1}}})",
       "The \"results\" parameter must be a list of names or a text"},
      {R"({"Request": "getSpectrumHistory", "Params": {"devices": "nope"}})",
       "The \"devices\" parameter must be a list of serials"},
      {R"({"Request": "getResults", "Params": {"devices": 870010}})",
       "The \"devices\" parameter must be a list of serials"},
      {R"({"Request": "sendRawCommand", "Params": {"command": ["#1,W?;"]}})",
       "The \"command\" parameter must be a text"},
      {R"({"Request": "setSetup", "Params": {"device": "870010", "file": "abc"}})",
       "The \"file\" parameter must be a setup file as Base64 text"},
      {R"({"Request": "copySetup", "Params": {"sourceDevice": "870010", "targetDevices": "870010"}})",
       "The \"targetDevices\" parameter must be a list of serials"},
      {R"({"Request": "getFileList", "Params": {"startDate": "2024-13-01"}})",
       "The \"startDate\" parameter must be a date text \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\""},
      {R"({"Request": "setConfig"})", "missing config param"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpReply reply = http_post(world.gw.ports().api, c.body);
    EXPECT_EQ(reply.status, 200);
    Json j = reply.json();
    EXPECT_EQ(j.value("Status", ""), "error") << reply.body;
    EXPECT_EQ(j.value("StatusMessage", ""), c.message) << reply.body;
  }
  expect_still_served();
  EXPECT_TRUE(world.gw.running());
}

TEST_F(BadInput, WebSocketMessagesThatAreNoRequestsLeaveTheConnectionServing) {
  test::WsTestClient client(world.gw.ports().ws);
  test::WsTestClient other(world.gw.ports().ws);
  take_greeting(client);
  take_greeting(other);
  // Not JSON: no reply, the connection stays; the next request is answered.
  client.send("{not json");
  client.send(to_reply_text(Json{{"Request", "getStatus"}}));
  std::optional<std::string> text = client.next(std::chrono::seconds(20));
  ASSERT_TRUE(text);
  EXPECT_EQ(Json::parse(*text).value("Request", ""), "getStatus") << *text;

  struct Case {
    const char* message;
    Json reply;  // the keys the reply must hold
  };
  const Case cases[] = {
      {"[1, 2]", {{"error", "Wrong message format"}}},
      {"{\"Params\": {}}", {{"error", "Wrong message format"}}},
      {"{\"Request\": \"noSuchCommand\"}", {{"Status", "error"}, {"StatusMessage", "Unknown command"}}},
      {"{\"Request\": \"getSetup\"}", {{"Status", "error"}, {"StatusMessage", "The \"device\" parameter is missing"}}},
      {"{\"Requests\": [], \"Channel\": 5}", {{"error", "Wrong message format"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    client.send(c.message);
    std::optional<std::string> got = client.next(std::chrono::seconds(20));
    ASSERT_TRUE(got) << "no reply";
    Json j = Json::parse(*got);
    for (auto it = c.reply.begin(); it != c.reply.end(); ++it) EXPECT_EQ(j[it.key()], it.value()) << *got;
  }
  other.send(to_reply_text(Json{{"Request", "getResults"}}));
  std::optional<std::string> fine = other.next(std::chrono::seconds(20));
  ASSERT_TRUE(fine);
  EXPECT_EQ(result_names(entry_of(Json::parse(*fine), "870010")).size(), 5u) << *fine;
}

// One reading of a body at every door: a NUL byte ends no request early
// (the part before it would be a request of its own), it is a syntax error
// like any other; a NUL written as \u0000 inside a text is read.
TEST(BadInputDoors, ANulByteIsASyntaxErrorAtEveryDoor) {
  GatewayProcess gw(Json{{"activeUI", true}});
  const int web_port = test::free_tcp_port();
  test::write_file(gw.folder() / "assets" / "installation.json", to_file_text(Json{{"webFrontPort", web_port}}));
  ASSERT_TRUE(gw.start()) << gw.output();
  ASSERT_TRUE(eventually([&] { return port_accepts(web_port); })) << gw.output();
  test::WsTestClient ws(gw.ports().ws);
  take_greeting(ws);
  struct Case {
    const char* label;
    std::string body;
    bool read;
  } cases[] = {
      {"NUL between two requests", std::string("{\"Request\": \"getConfig\"}\0{\"Request\": \"eraseDisk\"}", 49), false},
      {"NUL before nesting past the bound", std::string("{\"Request\": \"getConfig\"}\0", 25) + std::string(65, '['),
       false},
      {"raw NUL inside a text", std::string("{\"Request\": \"getConfig\", \"x\": \"a\0b\"}", 37), false},
      {"NUL as an escape inside a text", R"({"Request": "getConfig", "x": "a\u0000b"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [door, port] : {std::pair{"API", gw.ports().api}, std::pair{"web front", web_port}}) {
      SCOPED_TRACE(door);
      const HttpReply reply = http_post(port, c.body);
      if (c.read) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.json().value("Request", ""), "getConfig") << reply.body;
      } else {
        // The API's answer to a body that is not JSON, passed on by the front.
        EXPECT_EQ(reply.status, 500) << reply.body;
        EXPECT_EQ(reply.body, "");
      }
    }
    // WebSocket: no reply to what is not JSON; the next request is answered.
    ws.send(c.body);
    ws.send(to_reply_text(Json{{"Request", "getStatus"}}));
    std::optional<std::string> text = ws.next(std::chrono::seconds(20));
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text).value("Request", ""), c.read ? "getConfig" : "getStatus") << *text;
    if (c.read) ws.next(std::chrono::seconds(20));  // the getStatus reply
  }
  EXPECT_TRUE(gw.running());
}

TEST_F(BadInput, AnInstrumentSendingGarbageCostsTheOthersNothing) {
  // One that answers garbage from the first byte, one that turns to garbage
  // once it is polled.
  auto noise = make_instrument("870", "870011");
  noise->misbehave(sim::Misbehaviour{.kind = sim::Misbehaviour::Kind::Garbage});
  sim::TcpDialer noiseLink(noise, world.gw.ports().instruments);
  auto turning = world.dial("870", "870012");
  ASSERT_TRUE(world.wait_results({"870010", "870012"}));
  turning->misbehave(sim::Misbehaviour{.kind = sim::Misbehaviour::Kind::Garbage, .prefix = "#2"});

  // Some seconds of polling with both misbehaving.
  const std::size_t before = noise->commands().size();
  ASSERT_TRUE(eventually([&] { return noise->commands().size() >= before + 3 || noiseLink.closed(); }));
  for (int i = 0; i < 3; ++i) {
    Json status = world.api("getStatus");
    EXPECT_TRUE(entry_of(status, "870011").is_null()) << status.dump();
    expect_still_served();
  }
  Json history;
  ASSERT_TRUE(eventually([&] {
    history = world.api("getResultsHistory", {{"period", 3}, {"devices", Json::array({"870010"})}});
    Json e = entry_of(history, "870010");
    if (!e.is_object() || e["results"].empty()) return false;
    for (const auto& v : e["results"][0]["values"]) {
      if (!v.is_number()) return false;
    }
    return true;
  }, std::chrono::seconds(60))) << history.dump();
  EXPECT_TRUE(world.gw.running());
}

}  // namespace
}  // namespace quillon::e2e
