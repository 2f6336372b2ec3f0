// The MQTT broker settings actions on a real configuration file and real
// credential files in a temp folder, through the dispatcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/request_test_support.h"
#include "core/Config.h"
#include "core/ConfigMerge.h"
#include "core/EventManager.h"
#include "core/FileSetChange.h"
#include "requestActions/ConfigActions.h"
#include "host/BrokerAddress.h"
#include "requestActions/Base64.h"
#include "requestActions/MqttSettingsActions.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

class Settings {
 public:
  Settings() {
    set_caller_classifier([](const std::optional<std::string>&, bool) { return std::string("local"); });
    set_broker_resolver([](const std::string& host) -> std::vector<std::string> {
      if (host == "broker.test") return {"203.0.113.9"};
      if (host == "inside.test") return {"169.254.3.3"};
      if (host == "broken.test") throw std::runtime_error("Temporary failure in name resolution");
      throw BrokerNameUnresolved("unknown");
    });
    Json defaults{{"app", Json{{"mqtt", Json{{"enabled", true}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}}}}},
                  {"ui", Json::object()}};
    cfg = std::make_unique<Config>(ConfigPaths{dir.path(), dir / "ws.json", dir / "mqttConfig.json"}, defaults, env.log);
    files = {dir / "mqttp", dir / "mqttca_cert", dir / "mqttcertfile", dir / "mqttkeyfile"};
    dispatcher = std::make_unique<InterpretInterface>([this] {
      std::vector<ActionPtr> table;
      add_mqtt_settings_actions(table, em, *cfg, files);
      table.push_back(std::make_shared<setConfigAction>(em, *cfg));
      return table;
    }, &tokens);
    for (EventName e : {EventName::MQTT_RESTART, EventName::MQTT_STOP}) {
      em.register_listener(e, [this, e](const EventArgs&) { fired.push_back(e); });
    }
  }
  ~Settings() {
    set_broker_resolver({});
    set_caller_classifier({});
  }
  Json run(const std::string& command, const Json& params = nullptr) {
    Json envelope{{"Request", command}};
    if (!params.is_null()) envelope["Params"] = params;
    Request r(envelope, std::string("127.0.0.1"), false);
    dispatcher->interpret_Request(r);
    return r.get_response();
  }
  Json stored() { return cfg->get("mqtt"); }
  bool saved() const { return fs::exists(dir / "config.json"); }

  test::RequestEnvironment env;
  test::TempDir dir;
  TokenManager tokens;
  EventManager em;
  std::vector<EventName> fired;
  MqttCredentialFiles files;
  std::unique_ptr<Config> cfg;
  std::unique_ptr<InterpretInterface> dispatcher;
};

TEST(MqttSettingsActions, ChecksComeBeforeAnyWrite) {
  struct Case {
    Json params;
    const char* error;
  } cases[] = {
      {Json{{"host", ""}}, kBrokerHostEmpty},
      {Json{{"host", "   "}}, kBrokerHostEmpty},
      {Json{{"host", 0}}, kBrokerHostEmpty},
      {Json{{"host", false}}, kBrokerHostEmpty},
      {Json{{"host", "127.0.0.1"}, {"password", "p"}}, kBrokerHostBlocked},
      {Json{{"host", "127.20.30.40"}}, kBrokerHostBlocked},
      {Json{{"host", "169.254.10.20"}}, kBrokerHostBlocked},
      {Json{{"host", "192.168.5.1"}}, kBrokerHostBlocked},
      {Json{{"host", "::ffff:127.0.0.1"}}, kBrokerHostBlocked},
      {Json{{"host", "inside.test"}}, kBrokerHostBlocked},
      {Json{{"host", "127.0.0.1"}, {"port", 0}}, kBrokerHostBlocked},
      {Json{{"port", 0}}, kBrokerPortInvalid},
      {Json{{"port", 65536}}, kBrokerPortInvalid},
      {Json{{"port", "abc"}, {"password", "p"}}, kBrokerPortInvalid},
      {Json{{"host", " broken.test"}, {"password", "p"}},
       "MQTT broker host 'broken.test' could not be looked up: Temporary failure in name resolution"},
      {Json{{"host", 5}}, "The \"host\" parameter must be a text"},
      {Json{{"password", Json::array()}}, "The \"password\" parameter must be a text"},
  };
  for (const auto& c : cases) {
    Settings s;
    Json reply = s.run("setMqttConfig", c.params);
    EXPECT_EQ(reply["StatusMessage"], c.error) << c.params;
    EXPECT_FALSE(s.saved());
    EXPECT_FALSE(fs::exists(s.files.password));
    EXPECT_TRUE(s.fired.empty());
  }
}

TEST(MqttSettingsActions, StoresValuesAsSentAndFiresByTheRequestsEnabled) {
  struct Case {
    Json params;
    EventName event;
    Json expect;  // members of the stored settings
  } cases[] = {
      {Json{{"host", " broker.test "}, {"port", "1883"}, {"enabled", true}}, EventName::MQTT_RESTART,
       Json{{"host", " broker.test "}, {"port", "1883"}, {"enabled", true}}},
      {Json{{"host", "192.168.5.2"}, {"port", 1883.7}}, EventName::MQTT_STOP, Json{{"host", "192.168.5.2"}, {"enabled", true}}},
      {Json{{"host", "unknown.test"}, {"enabled", "no"}}, EventName::MQTT_RESTART, Json{{"enabled", "no"}}},
      {Json{{"enabled", false}, {"ssl", true}}, EventName::MQTT_STOP, Json{{"enabled", false}, {"ssl", true}}},
  };
  for (const auto& c : cases) {
    Settings s;
    Json reply = s.run("setMqttConfig", c.params);
    ASSERT_EQ(reply["Status"], "ok") << c.params << reply;
    ASSERT_EQ(s.fired, std::vector<EventName>{c.event}) << c.params;
    EXPECT_TRUE(s.saved());
    Json stored = s.stored();
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(stored[k], v) << k;
    EXPECT_EQ(stored["username"], "");
    Json file = Json::parse(test::read_file(s.dir / "config.json"));
    EXPECT_EQ(file["app"]["mqtt"], stored);
  }
  Settings s;
  s.run("setMqttConfig", Json{{"host", "unknown.test"}});
  EXPECT_TRUE(s.env.log.has_prefix(LoggerClass::Level::Warning,
                            "Could not resolve MQTT host 'unknown.test', skipping DNS validation"));
}

TEST(MqttSettingsActions, CredentialFilesArePrivateAndNeverShown) {
  Settings s;
  Json reply = s.run("setMqttConfig", Json{{"password", "pa55"}});
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_TRUE(s.fired.empty());  // only a password: no save, no event
  EXPECT_FALSE(s.saved());
  EXPECT_EQ(test::read_file(s.files.password), "pa55");
  EXPECT_TRUE(s.env.log.has_prefix(LoggerClass::Level::Info, "MQTT password updated"));

  const std::string key = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
  reply = s.run("setMqttConfig", Json{{"caCert", base64_encode("CA")}, {"certFile", base64_encode("CERT")},
                                      {"keyFile", base64_encode(key)}, {"password", "pa66"}, {"enabled", true}});
  ASSERT_EQ(reply["Status"], "ok") << reply;
  EXPECT_EQ(s.fired, std::vector<EventName>{EventName::MQTT_RESTART});
  EXPECT_EQ(test::read_file(s.files.ca_cert), "CA");
  EXPECT_EQ(test::read_file(s.files.cert_file), "CERT");
  EXPECT_EQ(test::read_file(s.files.key_file), key);
  for (const auto& file : {s.files.password, s.files.ca_cert, s.files.cert_file, s.files.key_file}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  const std::string shown = reply.dump() + s.env.log.all() + test::read_file(s.dir / "config.json");
  EXPECT_EQ(shown.find("pa66"), std::string::npos);
  EXPECT_EQ(shown.find(base64_encode(key)), std::string::npos);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_FALSE(s.run("getMqttConfig").dump().find("pa66") != std::string::npos);
}

TEST(MqttSettingsActions, ABadCertificateStopsBeforeAnyWrite) {
  Settings s;
  Json reply = s.run("setMqttConfig", Json{{"caCert", base64_encode("GOODCA")}, {"certFile", "QUJ"}, {"enabled", true},
                                          {"password", "p"}});
  EXPECT_EQ(reply["StatusMessage"], "The \"certFile\" parameter must be a file as Base64 text");
  EXPECT_FALSE(fs::exists(s.files.ca_cert));
  EXPECT_FALSE(fs::exists(s.files.password));
  EXPECT_FALSE(fs::exists(s.files.cert_file));
  EXPECT_FALSE(s.saved());
  EXPECT_TRUE(s.fired.empty());
  // Nothing given at all: success, nothing written.
  EXPECT_EQ(s.run("setMqttConfig")["Status"], "ok");
  EXPECT_EQ(s.run("setMqttConfig", Json::object())["Status"], "ok");
  EXPECT_FALSE(s.saved());
}

TEST(MqttSettingsActions, ATlsLinkThatCannotBeSetUpIsAnsweredWithItsReasonAndNotSaved) {
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made.path());
  struct Case {
    const char* what;
    Json params;
    const char* error;  // "" accepted
  } cases[] = {
      {"garbage CA", Json{{"caCert", base64_encode("not a certificate")}}, "the CA certificate cannot be read"},
      {"certificate without key", Json{{"certFile", base64_encode(test::read_file(certs.client_cert))}},
       "a client certificate without its key"},
      {"key of another certificate",
       Json{{"certFile", base64_encode(test::read_file(certs.client_cert))},
            {"keyFile", base64_encode(test::read_file(certs.server_key))}},
       "the client key does not belong to the client certificate"},
      {"test CA and client pair",
       Json{{"caCert", base64_encode(test::read_file(certs.ca_cert))},
            {"certFile", base64_encode(test::read_file(certs.client_cert))},
            {"keyFile", base64_encode(test::read_file(certs.client_key))}},
       ""},
      {"system authorities", Json::object(), ""},
  };
  for (const auto& c : cases) {
    Settings s;
    Json params = c.params;
    params["ssl"] = true;
    params["enabled"] = true;
    params["host"] = "broker.test";
    const Json reply = s.run("setMqttConfig", params);
    if (*c.error == '\0') {
      EXPECT_EQ(reply["Status"], "ok") << c.what << reply;
      EXPECT_EQ(s.fired, std::vector<EventName>{EventName::MQTT_RESTART}) << c.what;
      EXPECT_TRUE(s.saved()) << c.what;
      continue;
    }
    EXPECT_NE(reply["Status"], "ok") << c.what;
    EXPECT_NE(reply.dump().find(std::string("MQTT TLS set-up failed: ") + c.error), std::string::npos)
        << c.what << reply;
    EXPECT_TRUE(s.fired.empty()) << c.what;
    EXPECT_FALSE(s.saved()) << c.what;
  }
}

// What the data folder holds: every file's content, temporary ones included.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = test::read_file(entry.path());
  }
  return out;
}

TEST(MqttSettingsActions, ACaChangeLandsWholeOrNotAtAll) {
  test::TempDir made;
  const test::TestCertificates first = test::make_test_certificates(made / "first");
  const test::TestCertificates second = test::make_test_certificates(made / "second");
  const std::string firstCa = test::read_file(first.ca_cert);
  const std::string secondCa = test::read_file(second.ca_cert);
  enum class Ca { Good, Unreadable, Empty, Null };
  struct Case {
    Ca ca;
    bool enabled, ssl;
    bool refused;
    const char* ca_after;  // "first", "second", "oops", "" (no file)
  } cases[] = {
      {Ca::Good, true, true, false, "second"},  {Ca::Good, true, false, false, "second"},
      {Ca::Good, false, true, false, "second"}, {Ca::Unreadable, true, true, true, "first"},
      // Not used for a link now: stored as sent, and refused when TLS is switched on.
      {Ca::Unreadable, true, false, false, "oops"}, {Ca::Unreadable, false, true, false, "oops"},
      {Ca::Empty, true, true, false, ""},       {Ca::Empty, true, false, false, ""},
      {Ca::Empty, false, true, false, ""},      {Ca::Null, true, true, false, ""},
      {Ca::Null, true, false, false, ""},       {Ca::Null, false, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ca " << static_cast<int>(c.ca) << " enabled " << c.enabled << " ssl " << c.ssl);
    Settings s;
    // A working TLS link first: the first CA, a client pair, a password.
    Json reply = s.run("setMqttConfig", Json{{"host", "broker.test"}, {"ssl", true}, {"enabled", true}, {"password", "pw1"},
                                            {"caCert", base64_encode(firstCa)},
                                            {"certFile", base64_encode(test::read_file(first.client_cert))},
                                            {"keyFile", base64_encode(test::read_file(first.client_key))}});
    ASSERT_EQ(reply["Status"], "ok") << reply;
    const auto before = folder_contents(s.dir.path());
    s.fired.clear();

    Json params{{"enabled", c.enabled}, {"ssl", c.ssl}, {"port", 8883}, {"password", "pw2"}};
    switch (c.ca) {
      case Ca::Good: params["caCert"] = base64_encode(secondCa); break;
      case Ca::Unreadable: params["caCert"] = "b29wcwo="; break;  // "oops\n"
      case Ca::Empty: params["caCert"] = ""; break;
      case Ca::Null: params["caCert"] = nullptr; break;
    }
    reply = s.run("setMqttConfig", params);
    const auto after = folder_contents(s.dir.path());
    for (const auto& [name, content] : after) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    if (c.refused) {
      EXPECT_EQ(reply["StatusMessage"], "MQTT TLS set-up failed: the CA certificate cannot be read (no certificate or crl found)")
          << reply;
      EXPECT_EQ(after, before);  // config.json, the CA, the client pair and the password as they were
      EXPECT_TRUE(s.fired.empty());
      EXPECT_FALSE(fs::exists(s.dir / "mqttConfig.json"));
      continue;
    }
    ASSERT_EQ(reply["Status"], "ok") << reply;
    const std::string expected = std::string(c.ca_after) == "second" ? secondCa : c.ca_after;
    if (expected.empty()) {
      EXPECT_FALSE(fs::exists(s.files.ca_cert));
    } else {
      EXPECT_EQ(test::read_file(s.files.ca_cert), expected == "oops" ? "oops\n" : expected);
    }
    EXPECT_EQ(test::read_file(s.files.password), "pw2");
    EXPECT_EQ(test::read_file(s.files.cert_file), test::read_file(first.client_cert));
    const Json saved = Json::parse(test::read_file(s.dir / "config.json"))["app"]["mqtt"];
    EXPECT_EQ(saved["port"], 8883);
    EXPECT_EQ(saved["ssl"], c.ssl);
    EXPECT_EQ(saved["enabled"], c.enabled);
    EXPECT_EQ(s.fired, std::vector<EventName>{c.enabled ? EventName::MQTT_RESTART : EventName::MQTT_STOP});
    EXPECT_FALSE(fs::exists(s.dir / "mqttConfig.json"));
  }
}

TEST(MqttSettingsActions, ARefusedChangeTouchesNoFileItNamed) {
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made.path());
  Settings s;
  ASSERT_EQ(s.run("setMqttConfig", Json{{"password", "old"}})["Status"], "ok");
  const auto before = folder_contents(s.dir.path());
  // A good client pair and password with a CA that does not load: nothing lands.
  Json reply = s.run("setMqttConfig", Json{{"host", "broker.test"}, {"ssl", true}, {"enabled", true}, {"password", "new"},
                                          {"caCert", "b29wcwo="},
                                          {"certFile", base64_encode(test::read_file(certs.client_cert))},
                                          {"keyFile", base64_encode(test::read_file(certs.client_key))}});
  EXPECT_NE(reply.dump().find("MQTT TLS set-up failed: the CA certificate cannot be read"), std::string::npos) << reply;
  EXPECT_EQ(folder_contents(s.dir.path()), before);
  EXPECT_EQ(s.stored()["host"], "");
  // An empty client certificate is none: the key alone cannot make a link.
  reply = s.run("setMqttConfig", Json{{"ssl", true}, {"enabled", true}, {"certFile", ""},
                                     {"keyFile", base64_encode(test::read_file(certs.client_key))}});
  EXPECT_NE(reply.dump().find("MQTT TLS set-up failed: a client key without its certificate"), std::string::npos) << reply;
  EXPECT_EQ(folder_contents(s.dir.path()), before);
}

TEST(MqttSettingsActions, ASaveThatFailsPutsTheFilesBack) {
  Settings s;
  ASSERT_EQ(s.run("setMqttConfig", Json{{"caCert", base64_encode("FIRST")}, {"host", "broker.test"}})["Status"], "ok");
  const std::string savedConfig = test::read_file(s.dir / "config.json");
  // The configuration file cannot be replaced: a folder stands in its way.
  fs::remove(s.dir / "config.json");
  fs::create_directory(s.dir / "config.json");
  Json reply = s.run("setMqttConfig", Json{{"caCert", base64_encode("SECOND")}, {"password", "pw"}, {"port", 1884}});
  EXPECT_EQ(reply["Status"], "error") << reply;
  EXPECT_EQ(test::read_file(s.files.ca_cert), "FIRST");
  EXPECT_FALSE(fs::exists(s.files.password));
  EXPECT_EQ(s.stored()["port"], 1883);
  EXPECT_EQ(s.stored()["host"], "broker.test");
  EXPECT_TRUE(s.fired.size() == 1);  // the first request's alone
}

TEST(MqttSettingsActions, ReadsBackSettingsAndTopics) {
  Settings s;
  s.run("setMqttConfig", Json{{"host", "broker.test"}});
  Json settings = s.run("getMqttConfig")["Response"];
  EXPECT_EQ(settings, (Json{{"enabled", true}, {"username", ""}, {"port", 1883}, {"host", "broker.test"}, {"ssl", false}}));
  EXPECT_EQ(s.run("getMqttTopicList")["Response"], Json::array());
  s.cfg->setMqtt(Json{{"Requests", Json::array()}, {"Topic", "inner"}}, "site/x");
  Json list = s.run("getMqttTopicList")["Response"];
  EXPECT_EQ(list, (Json::array({Json{{"Requests", Json::array()}, {"Topic", "site/x"}}})));
}

// A working TLS link as stored before each case: the first CA, its client
// pair and a password; "ssl" and "enabled" as the case says.
Json working_link(const test::TestCertificates& certs, bool ssl, bool enabled) {
  return Json{{"host", "broker.test"}, {"ssl", ssl}, {"enabled", enabled}, {"password", "pw1"},
              {"caCert", base64_encode(test::read_file(certs.ca_cert))},
              {"certFile", base64_encode(test::read_file(certs.client_cert))},
              {"keyFile", base64_encode(test::read_file(certs.client_key))}};
}

TEST(MqttSettingsActions, AFileThatCannotMakeTheLinkNeverLandsWhereTheLinkIsUsed) {
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made / "one");
  const test::TestCertificates other = test::make_test_certificates(made / "two");
  struct Upload {
    const char* what;
    Json files;
    const char* reason;
  } uploads[] = {
      {"CA that does not load", Json{{"caCert", "b29wcwo="}},
       "MQTT TLS set-up failed: the CA certificate cannot be read (no certificate or crl found)"},
      {"key of another certificate", Json{{"keyFile", base64_encode(test::read_file(other.client_key))}},
       "MQTT TLS set-up failed: the client key does not belong to the client certificate"},
      {"garbage key", Json{{"keyFile", base64_encode("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}},
       "MQTT TLS set-up failed: the client key cannot be read"},
      {"garbage certificate", Json{{"certFile", base64_encode("not a certificate")}},
       "MQTT TLS set-up failed: the client certificate cannot be read"},
  };
  // What the request says of "enabled": nothing, true, false.
  const Json enabledSent[] = {nullptr, true, false};
  for (const Upload& upload : uploads) {
    for (bool storedSsl : {true, false}) {
      for (bool storedEnabled : {true, false}) {
        for (const Json& enabled : enabledSent) {
          SCOPED_TRACE(testing::Message() << upload.what << ", stored ssl " << storedSsl << " enabled " << storedEnabled
                                          << ", sent enabled " << enabled);
          Settings s;
          ASSERT_EQ(s.run("setMqttConfig", working_link(certs, storedSsl, storedEnabled))["Status"], "ok");
          const auto before = folder_contents(s.dir.path());
          s.fired.clear();
          Json params = upload.files;
          if (!enabled.is_null()) params["enabled"] = enabled;
          const Json reply = s.run("setMqttConfig", params);
          const bool used = storedSsl && (enabled.is_null() ? storedEnabled : enabled.get<bool>());
          if (used) {
            EXPECT_EQ(reply["Status"], "error") << reply;
            EXPECT_EQ(reply.value("StatusMessage", "").rfind(upload.reason, 0), 0u) << reply;
            EXPECT_EQ(folder_contents(s.dir.path()), before);  // every file byte for byte, config.json included
            EXPECT_TRUE(s.fired.empty());
            continue;
          }
          // Not used for a TLS link now: it lands, and switching the link to
          // TLS and on is refused for it, through either door.
          ASSERT_EQ(reply["Status"], "ok") << reply;
          const auto landed = folder_contents(s.dir.path());
          EXPECT_NE(landed, before);
          const Json on{{"ssl", true}, {"enabled", true}};
          for (const Json& turnOn : {on, Json{{"enabled", true}}, Json{{"ssl", true}}}) {
            const Json after = deep_merge(s.stored(), turnOn);
            if (!json_truthy(after["ssl"]) || !json_truthy(after["enabled"])) continue;
            Json refused = s.run("setMqttConfig", turnOn);
            EXPECT_EQ(refused.value("StatusMessage", "").rfind(upload.reason, 0), 0u) << turnOn << refused;
            refused = s.run("setConfig", Json{{"app", Json{{"mqtt", turnOn}}}});
            EXPECT_EQ(refused.value("StatusMessage", "").rfind(upload.reason, 0), 0u) << turnOn << refused;
            EXPECT_EQ(folder_contents(s.dir.path()), landed);
          }
        }
      }
    }
  }
}

TEST(MqttSettingsActions, AGoodFileSetSentWithoutEnabledReplacesTheWorkingOne) {
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made / "one");
  const test::TestCertificates next = test::make_test_certificates(made / "two");
  Settings s;
  ASSERT_EQ(s.run("setMqttConfig", working_link(certs, true, true))["Status"], "ok");
  // The whole new set at once is tried as a whole.
  const Json reply = s.run("setMqttConfig", Json{{"caCert", base64_encode(test::read_file(next.ca_cert))},
                                                {"certFile", base64_encode(test::read_file(next.client_cert))},
                                                {"keyFile", base64_encode(test::read_file(next.client_key))}});
  ASSERT_EQ(reply["Status"], "ok") << reply;
  EXPECT_EQ(test::read_file(s.files.key_file), test::read_file(next.client_key));
  // A change of the other settings while TLS is on is tried too, and passes.
  EXPECT_EQ(s.run("setConfig", Json{{"app", Json{{"mqtt", Json{{"port", 8883}}}}}})["Status"], "ok");
  EXPECT_EQ(s.run("setMqttConfig", Json{{"port", 8884}, {"password", "pw3"}})["Status"], "ok");
  EXPECT_EQ(s.stored()["port"], 8884);
}

// A name of `size` bytes in labels of at most 63.
std::string name_of(std::size_t size) {
  std::string name;
  while (name.size() < size) {
    if (!name.empty() && name.size() % 64 == 63) {
      name += '.';
    } else {
      name += 'a';
    }
  }
  return name;
}

TEST(MqttSettingsActions, EveryTextIsBoundedAndALongOneIsNeverRepeatedWhole) {
  const std::string longHost = name_of(1'000'000);
  struct Case {
    const char* what;
    Json params;
    std::string error;  // "" accepted
  } cases[] = {
      {"host of 253 bytes", Json{{"host", name_of(253)}}, ""},
      {"host of 254 bytes", Json{{"host", name_of(254)}},
       "Invalid MQTT broker host: a name of at most 253 bytes or an IP address is expected (254 bytes given)"},
      {"host of 1 MB", Json{{"host", longHost}},
       "Invalid MQTT broker host: a name of at most 253 bytes or an IP address is expected (1000000 bytes given)"},
      {"IPv6 address", Json{{"host", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}}, ""},
      {"user name of 65535 bytes", Json{{"username", std::string(65535, 'u')}}, ""},
      {"user name of 65536 bytes", Json{{"username", std::string(65536, 'u')}},
       "Invalid MQTT user name: at most 65535 bytes are allowed (65536 given)"},
      {"user name with a line break", Json{{"username", "gw\n1"}},
       "Invalid MQTT user name: UTF-8 text without control characters is expected"},
      {"user name of bad UTF-8", Json{{"username", std::string("gw\xC3", 3)}},
       "Invalid MQTT user name: UTF-8 text without control characters is expected"},
      {"password of 65535 bytes", Json{{"password", std::string(65535, 'p')}}, ""},
      {"password of 65536 bytes", Json{{"password", std::string(65536, 'p')}},
       "Invalid MQTT password: at most 65535 bytes are allowed (65536 given)"},
      {"password with NUL", Json{{"password", std::string("pa\0ss", 5)}},
       "Invalid MQTT password: it cannot hold a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Settings s;
    const Json reply = s.run("setMqttConfig", c.params);
    if (c.error.empty()) {
      EXPECT_EQ(reply["Status"], "ok") << reply;
      continue;
    }
    EXPECT_EQ(reply["StatusMessage"], c.error);
    EXPECT_FALSE(s.saved());
    EXPECT_FALSE(fs::exists(s.files.password));
    EXPECT_TRUE(s.fired.empty());
    EXPECT_LT(s.env.log.all().size(), 20'000u);
    // The same through setConfig, where the text is a setting.
    if (!c.params.contains("password")) {
      EXPECT_EQ(s.run("setConfig", Json{{"app", Json{{"mqtt", c.params}}}})["StatusMessage"], c.error);
      EXPECT_FALSE(s.saved());
    }
  }
  // A name that fails to resolve is shown cut in the reply and the log.
  Settings s;
  set_broker_resolver([](const std::string&) -> std::vector<std::string> {
    throw std::runtime_error("Temporary failure in name resolution");
  });
  const std::string host = name_of(200);
  const Json reply = s.run("setMqttConfig", Json{{"host", host}});
  EXPECT_EQ(reply["StatusMessage"], "MQTT broker host '" + host.substr(0, 64) +
                                        "'... (200 bytes) could not be looked up: Temporary failure in name resolution");
  ASSERT_TRUE(s.env.log.has_prefix(LoggerClass::Level::Warning, "MQTT broker host '" + host.substr(0, 64) + "'... (200 bytes)"));
  for (auto level : {LoggerClass::Level::Warning, LoggerClass::Level::Error}) {
    for (const std::string& line : s.env.log.texts(level)) EXPECT_EQ(line.find(host), std::string::npos) << line;
  }
}

TEST(MqttSettingsActions, SetConfigRefusesABrokerHostAsSetMqttConfigDoes) {
  struct Case {
    const char* host;
    std::string error;  // "" accepted
  } cases[] = {
      {"127.0.0.1", kBrokerHostBlocked},
      {"inside.test", kBrokerHostBlocked},
      {"192.168.5.1", kBrokerHostBlocked},
      {"", kBrokerHostEmpty},
      {"   ", kBrokerHostEmpty},
      {" broken.test", "MQTT broker host 'broken.test' could not be looked up: Temporary failure in name resolution"},
      {"broker.test", ""},
      {"unknown.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Settings s;
    ASSERT_EQ(s.run("setMqttConfig", Json{{"host", "broker.test"}})["Status"], "ok");
    const std::string saved = test::read_file(s.dir / "config.json");
    s.fired.clear();
    const Json mqttDoor = s.run("setMqttConfig", Json{{"host", c.host}});
    const Json configDoor = s.run("setConfig", Json{{"app", Json{{"mqtt", Json{{"host", c.host}, {"port", 1884}}}}}});
    if (c.error.empty()) {
      EXPECT_EQ(mqttDoor["Status"], "ok") << mqttDoor;
      EXPECT_EQ(configDoor["Status"], "ok") << configDoor;
      EXPECT_EQ(s.stored()["host"], c.host);
      continue;
    }
    EXPECT_EQ(mqttDoor["StatusMessage"], c.error);
    EXPECT_EQ(configDoor["StatusMessage"], c.error);
    EXPECT_EQ(test::read_file(s.dir / "config.json"), saved);
    EXPECT_EQ(s.stored()["host"], "broker.test");
    EXPECT_TRUE(s.fired.empty());
  }
  // The host as stored is not checked again when another setting changes,
  // and the built-in defaults (no host) can always be put back.
  Settings s;
  EXPECT_EQ(s.run("setConfig", Json{{"app", Json{{"mqtt", Json{{"host", ""}, {"port", 1885}}}}}})["Status"], "ok");
  ASSERT_EQ(s.run("setMqttConfig", Json{{"host", "broker.test"}})["Status"], "ok");
  EXPECT_EQ(s.run("setConfig", Json{{"default", true}})["Status"], "ok");
  EXPECT_EQ(s.stored()["host"], "");
}

// The stored state after a start: the settings and every credential file.
struct StoredSet {
  Json mqtt;
  std::map<std::string, std::string> files;
  bool operator==(const StoredSet&) const = default;
};

StoredSet stored_set(const fs::path& folder, const Json& defaults, LoggerClass& log) {
  Config fresh(ConfigPaths{folder, folder / "ws.json", folder / "mqttConfig.json"}, defaults, log);
  StoredSet set{fresh.get("mqtt"), {}};
  for (const char* name : {"mqttp", "mqttca_cert", "mqttcertfile", "mqttkeyfile"}) {
    set.files[name] = fs::exists(folder / name) ? test::read_file(folder / name) : "<none>";
  }
  return set;
}

TEST(MqttSettingsActions, AKillAtAnyStepOfAChangeLeavesOneWholeSetForTheNextStart) {
  test::TempDir made;
  const test::TestCertificates first = test::make_test_certificates(made / "one");
  const test::TestCertificates second = test::make_test_certificates(made / "two");
  const Json change{{"port", 8883}, {"username", "gw2"}, {"password", "pw2"},
                    {"caCert", base64_encode(test::read_file(second.ca_cert))},
                    {"certFile", base64_encode(test::read_file(second.client_cert))},
                    {"keyFile", base64_encode(test::read_file(second.client_key))}};
  std::optional<StoredSet> oldSet, newSet;
  bool reachedTheEnd = false;
  for (int step = 1; !reachedTheEnd; ++step) {
    SCOPED_TRACE(testing::Message() << "killed at step " << step);
    ASSERT_LT(step, 20);
    Settings s;
    ASSERT_EQ(s.run("setMqttConfig", working_link(first, true, true))["Status"], "ok");
    const Json defaults = s.cfg->defaults();
    if (!oldSet) oldSet = stored_set(s.dir.path(), defaults, s.env.log);
    const pid_t child = ::fork();
    if (child == 0) {
      FileSetChange::set_step_hook([step](int reached) {
        if (reached == step) ::raise(SIGKILL);
      });
      const Json reply = s.run("setMqttConfig", change);
      std::_Exit(reply["Status"] == "ok" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reachedTheEnd = WIFEXITED(status);
    if (reachedTheEnd) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    recover_file_set_changes(s.dir.path());
    const StoredSet found = stored_set(s.dir.path(), defaults, s.env.log);
    if (reachedTheEnd) newSet = found;
    if (found == *oldSet) continue;
    // Anything else must be the whole new set.
    EXPECT_EQ(found.mqtt["port"], 8883);
    EXPECT_EQ(found.mqtt["username"], "gw2");
    EXPECT_EQ(found.files.at("mqttp"), "pw2");
    EXPECT_EQ(found.files.at("mqttca_cert"), test::read_file(second.ca_cert));
    EXPECT_EQ(found.files.at("mqttcertfile"), test::read_file(second.client_cert));
    EXPECT_EQ(found.files.at("mqttkeyfile"), test::read_file(second.client_key));
  }
  ASSERT_TRUE(newSet);
  EXPECT_NE(*newSet, *oldSet);
}

}  // namespace
}  // namespace quillon
