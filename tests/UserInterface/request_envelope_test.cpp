#include <gtest/gtest.h>

#include <thread>

#include "UserInterface/Request.h"
#include "UserInterface/request_test_support.h"

namespace quillon {
namespace {

using test::RequestEnvironment;

class RequestTest : public ::testing::Test {
 protected:
  RequestEnvironment env_;
};

TEST_F(RequestTest, FreshRequestEncodesInFixedOrderWithBlanks) {
  Request request(Json::parse(R"({"Request": "getStatus"})"));
  request.process_response();
  EXPECT_EQ(request.get_response_to_send(),
            R"({"Request": "getStatus", "Status": "ok", "Echo": {"Request": "getStatus"}})");
}

TEST_F(RequestTest, ParamsThatAreNoObjectAreRefusedButEchoed) {
  const char* cases[] = {"null", "[1, 2]", "\"text\"", "5", "true"};
  for (const char* params : cases) {
    SCOPED_TRACE(params);
    Json command = Json::parse(std::string(R"({"Request": "getStatus", "Params": )") + params + "}");
    Request request(command);
    EXPECT_FALSE(request.command.contains("Params"));
    ASSERT_EQ(request.errors.size(), 1u);
    std::string text = request.get_response_to_send();
    EXPECT_EQ(text, std::string(R"({"Request": "getStatus", "Status": "error", "StatusMessage": "The \"Params\" must be an object", "Echo": {"Request": "getStatus", "Params": )") +
                        to_reply_text(Json::parse(params)) + "}}")
        << text;
  }
}

TEST_F(RequestTest, EmptyOrMissingParamsAreAccepted) {
  for (const char* text : {R"({"Request": "x", "Params": {}})", R"({"Request": "x"})"}) {
    Request request(Json::parse(text));
    EXPECT_TRUE(request.errors.empty()) << text;
  }
}

TEST_F(RequestTest, ValuesThatCannotBecomeARequestThrow) {
  for (const char* text : {"[1, 2]", "42", "\"getStatus\"", R"({"Params": {}})", "null"}) {
    EXPECT_THROW(Request(Json::parse(text)), std::invalid_argument) << text;
  }
}

TEST_F(RequestTest, ErrorsAndWarningsJoinInOrderWithWarningsFirst) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.add_to_Response(Json{{"Response", {{"a", 1}}}});
  request.warnings = {"w1", "w2"};
  request.errors = {"e1", "e2"};
  EXPECT_EQ(request.get_response_to_send(),
            R"({"Request": "x", "Status": "error", "Response": {"a": 1}, "warnings": "w1, w2", )"
            R"("StatusMessage": "e1, e2", "Echo": {"Request": "x"}})");
}

TEST_F(RequestTest, CompletionTwiceIsStableAndLateWarningGoesLast) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.process_response();
  std::string first = to_reply_text(request.get_response());
  EXPECT_EQ(request.get_response_to_send(), first);
  request.warnings.push_back("late");
  EXPECT_EQ(request.get_response_to_send(),
            R"({"Request": "x", "Status": "ok", "Echo": {"Request": "x"}, "warnings": "late"})");
}

struct MergeCase {
  const char* first;
  const char* second;
  const char* expected;
};

TEST_F(RequestTest, MergeRule) {
  const MergeCase cases[] = {
      {R"({"Response": {"x": 1}})", R"({"Response": {"y": 2}})", R"({"x": 1, "y": 2})"},
      {R"({"Response": [1]})", R"({"Response": [2]})", "[2]"},
      {R"({"Response": 5})", R"({"Response": {"y": 2}})", R"({"y": 2})"},
      {R"({"Response": {"y": 2}})", R"({"Response": 5})", "5"},
      {R"({"Response": {"a": {"b": 1, "c": 2}}})", R"({"Response": {"a": {"b": 9}}})", R"({"a": {"b": 9, "c": 2}})"},
      {R"({"Response": {"a": 1}})", R"({"Response": {"a": null}})", R"({"a": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " + " + c.second);
    Request request(Json::parse(R"({"Request": "x"})"));
    request.add_to_Response(Json::parse(c.first));
    request.add_to_Response(Json::parse(c.second));
    EXPECT_EQ(to_reply_text(request.get_response()["Response"]), c.expected);
    EXPECT_TRUE(request.errors.empty());
  }
}

TEST_F(RequestTest, MergeKeepsPlaceOfExistingKey) {
  Json d1 = Json::parse(R"({"a": 1, "b": 2})");
  Request::Response_update(d1, Json::parse(R"({"a": 3, "c": 4})"));
  EXPECT_EQ(to_reply_text(d1), R"({"a": 3, "b": 2, "c": 4})");
}

TEST_F(RequestTest, AddBelowPath) {
  struct Case {
    const char* before;
    const char* expected;
  } cases[] = {
      {R"({"b": 1})", R"({"b": 1, "a": 7})"},
      {"[1, 2]", R"({"a": 7})"},
      {"3", R"({"a": 7})"},
  };
  for (const auto& c : cases) {
    Request request(Json::parse(R"({"Request": "x"})"));
    request.add_to_Response(Json{{"Response", Json::parse(c.before)}});
    request.add_to_Response(7, {"Response", "a"});
    EXPECT_EQ(to_reply_text(request.get_response()["Response"]), c.expected) << c.before;
  }
}

TEST_F(RequestTest, AddingNonObjectWithoutPathIsAnErrorNotAThrow) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.add_to_Response(Json::parse(R"({"Response": 1})"));
  request.add_to_Response(Json::array({1, 2}));
  ASSERT_EQ(request.errors.size(), 1u);
  EXPECT_TRUE(env_.log.has_prefix(LoggerClass::Level::Error, "Error adding to reposnse "));
  request.process_response();
  EXPECT_EQ(request.get_response()["Status"], "error");
  EXPECT_EQ(request.get_response()["Response"], 1);
}

TEST_F(RequestTest, EchoFollowsSettingAndSwitch) {
  struct Case {
    Json setting;
    bool echo;
  } cases[] = {{true, true}, {1, true}, {false, false}, {"true", false}, {Json(), false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.dump());
    env_.set("echo", c.setting);
    Request request(Json::parse(R"({"Request": "x"})"));
    request.process_response();
    EXPECT_EQ(request.get_response().contains("Echo"), c.echo);
  }
  env_.set("echo", true);
  Request off(Json::parse(R"({"Request": "x"})"));
  off.disableEcho();
  EXPECT_EQ(off.get_response_to_send(), R"({"Request": "x", "Status": "ok"})");
}

TEST_F(RequestTest, EchoNeverHandsBackACredential) {
  env_.set("echo", true);
  struct Case {
    const char* command;
    const char* echo;
  } cases[] = {
      {R"({"Request": "login", "Params": {"password": "s3"}})", R"({"Request": "login", "Params": {}})"},
      {R"({"Request": "login", "Params": {"Password": "s3"}})", R"({"Request": "login", "Params": {}})"},
      {R"({"Request": "login", "Params": {"PASSWORD": "s3", "user": "a"}})",
       R"({"Request": "login", "Params": {"user": "a"}})"},
      {R"({"Request": "login\u0000", "Params": {"password": "s3"}})", R"({"Request": "login\u0000", "Params": {}})"},
      {R"({"Request": "Login", "Params": {"password": "s3"}})", R"({"Request": "Login", "Params": {}})"},
      {R"({"Request": "setNewPassword", "Params": {"oldPassword": "a", "NewPassword": "b", "newPassword2": "b"}})",
       R"({"Request": "setNewPassword", "Params": {}})"},
      {R"({"Request": "setMqttConfig", "Params": {"broker": {"userPassword": "p", "keyFile": "k", "host": "h"}}})",
       R"({"Request": "setMqttConfig", "Params": {"broker": {"host": "h"}}})"},
      {R"({"Request": "getStatus", "token": "t0k", "Params": {"list": [{"wifiPassword": "w", "n": 1}]}})",
       R"({"Request": "getStatus", "Params": {"list": [{"n": 1}]}})"},
      {R"({"Request": "getStatus", "Params": {"passwordLength": 8}})", R"({"Request": "getStatus", "Params": {}})"},
      {R"({"Request": "getStatus", "Params": {"tokenRequire": 1}})",
       R"({"Request": "getStatus", "Params": {"tokenRequire": 1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Request request(Json::parse(c.command));
    request.process_response();
    EXPECT_EQ(to_reply_text(request.get_response()["Echo"]), to_reply_text(Json::parse(c.echo)));
    // The request itself still holds what the action needs.
    EXPECT_EQ(request.command, Json::parse(c.command)) << "the command was changed";
  }
}

TEST_F(RequestTest, EchoDefaultsToOnWithoutSetting) {
  // A configuration without the key and without a default hands back the fallback.
  set_request_setting_reader([](const std::string&, const Json& fallback) { return fallback; });
  Request request(Json::parse(R"({"Request": "x"})"));
  request.process_response();
  EXPECT_TRUE(request.get_response().contains("Echo"));
}

TEST_F(RequestTest, NonAsciiIsEscaped) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.add_to_Response(Json{{"Response", {{"unit", "m/s\xC2\xB2"}, {"v", 20.0}}}});
  request.disableEcho();
  EXPECT_EQ(request.get_response_to_send(),
            R"({"Request": "x", "Status": "ok", "Response": {"unit": "m/s\u00b2", "v": 20.0}})");
}

TEST_F(RequestTest, HeadersOfJsonAndFileReplies) {
  Request request(Json::parse(R"({"Request": "x"})"));
  auto header = request.getHeader();
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, Request::Header("Content-type", "application/json"));
  EXPECT_FALSE(request.getHeader());

  Request file(Json::parse(R"({"Request": "x"})"));
  file.setResponseFile("a.txt");
  file.setResponseFile("a.txt");
  EXPECT_TRUE(file.isFile);
  EXPECT_FALSE(file.isReady());
  std::vector<Request::Header> got;
  while (auto h = file.getHeader()) got.push_back(*h);
  std::vector<Request::Header> expected = {{"Content-Type", "text/plain"},
                                           {"Content-Disposition", "attachment; filename=\"a.txt\""},
                                           {"Cache-Control", "no-cache"},
                                           {"Connection", "close"}};
  EXPECT_EQ(got, expected);
}

TEST(ContentDisposition, NameIsQuotedEscapedAndCleaned) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"report.txt", "attachment; filename=\"report.txt\""},
      {"a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
      {"evil\r\nSet-Cookie: x.txt", "attachment; filename=\"evilSet-Cookie: x.txt\""},
      {"tab\there\x7f.bin", "attachment; filename=\"tabhere.bin\""},
      {"Mess\xC3\xBCng 1.txt",
       "attachment; filename=\"Mess_ng 1.txt\"; filename*=UTF-8''Mess%C3%BCng%201.txt"},
      {"; x=y", "attachment; filename=\"; x=y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.name), c.expected) << c.name;
}

TEST_F(RequestTest, TextFormShowsFileLengthAndMasksCredentials) {
  Json command = {{"Request", "setSetup"},
                  {"token", "secret-token"},
                  {"Params",
                   {{"file", std::string(2048, 'a')},
                    {"password", "p1"},
                    {"oldPassword", "p2"},
                    {"newPassword", "p3"},
                    {"newPassword2", "p4"},
                    {"keyFile", "-----BEGIN PRIVATE KEY-----"},
                    {"nested", {{"MqttPassword", "p5"}, {"list", {{{"token", "t2"}}}}}}}}};
  Request request(command);
  std::string text = request.text_form();
  EXPECT_NE(text.find("\"file\": \"2048 bytes\""), std::string::npos) << text;
  for (const char* secret : {"secret-token", "p1", "p2", "p3", "p4", "PRIVATE KEY", "p5", "t2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  // The command itself is unchanged.
  EXPECT_EQ(request.command["Params"]["password"], "p1");
}

TEST_F(RequestTest, TextFormLeavesEmptyFileAlone) {
  for (const char* params : {R"({"file": null})", R"({"file": ""})", R"({"file": []})"}) {
    Json command = {{"Request", "setSetup"}, {"Params", Json::parse(params)}};
    Request request(command);
    EXPECT_EQ(request.text_form(), to_reply_text(command)) << params;
  }
  Json list = {{"Request", "setSetup"}, {"Params", {{"file", {1, 2, 3}}}}};
  EXPECT_NE(Request(list).text_form().find("\"3 bytes\""), std::string::npos);
}

TEST_F(RequestTest, FileChunksAppendedBeforeReadyAreAllSeen) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.setResponseFile("f.bin");
  std::thread producer([writer = request.fileWriter()]() mutable {
    for (int i = 0; i < 100; ++i) writer.write(std::to_string(i) + ";");
    writer.finish();
  });
  std::string received;
  while (true) {
    auto look = request.fileStream()->take(std::chrono::milliseconds(50));
    for (auto& chunk : look.chunks) received += chunk;
    if (look.ready) break;
  }
  producer.join();
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::to_string(i) + ";";
  EXPECT_EQ(received, expected);
}

TEST_F(RequestTest, FileEndsWhenLastWriterGoesAwayWithoutFinish) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.setResponseFile("f.bin");
  {
    FileWriter writer = request.fileWriter();
    FileWriter copy = writer;
    writer.write("a");
    EXPECT_FALSE(request.isReady());
    // Producer fails here: both handles go away.
  }
  EXPECT_TRUE(request.isReady());
  auto look = request.fileStream()->take(std::chrono::milliseconds(0));
  ASSERT_EQ(look.chunks.size(), 1u);
  EXPECT_TRUE(look.ready);
}

TEST_F(RequestTest, TakenChunksAreReleased) {
  Request request(Json::parse(R"({"Request": "x"})"));
  request.setResponseFile("f.bin");
  request.appendFileBytes(std::string(1 << 20, 'x'));
  auto look = request.fileStream()->take(std::chrono::milliseconds(0));
  EXPECT_EQ(look.chunks.size(), 1u);
  EXPECT_TRUE(request.fileStream()->take(std::chrono::milliseconds(0)).chunks.empty());
  EXPECT_EQ(request.fileStream()->chunkCount(), 1u);
}

}  // namespace
}  // namespace quillon
