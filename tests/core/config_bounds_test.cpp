// The bound on a configuration a client asks to save, and the check of the
// ports the change would make the servers open.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/ConfigBounds.h"
#include "core/ListeningPortCheck.h"

namespace quillon {
namespace {

// `levels` maps nested below a section's own map.
Json nested(int levels) {
  // The innermost value is plain text, so only the maps wrapped around it add levels: nested(2)
  // gives {"n": {"n": "leaf"}}.
  Json value = "leaf";
  for (int i = 0; i < levels; ++i) value = Json{{"n", value}};
  return value;
}

// One configuration and the exact message expected for it; an empty `problem` means the
// configuration is accepted.
struct BoundCase {
  const char* name;
  Json config;
  std::optional<std::string> problem;
};

// Depth and text length are tried on both sides of their limits: 16 levels pass and 17 fail, a
// text of 65,536 characters passes and one more fails. Lists count as levels just like maps, and a
// key is held to the same length as a value. The message names the section, or "the configuration"
// for an entry outside app and ui.
TEST(ConfigBounds, SizeDepthAndTextLengthAreBounded) {
  const std::string longest(64 * 1024, 'x');
  const BoundCase cases[] = {
      {"plain", {{"app", {{"tcpPort", 8000}}}, {"ui", {{"darkMode", true}}}}, std::nullopt},
      {"sixteen levels below app", {{"app", {{"deep", nested(16)}}}}, std::nullopt},
      {"seventeen levels below app", {{"app", {{"deep", nested(17)}}}},
       "Settings in \"app\" are nested deeper than 16 levels"},
      {"seventeen levels below ui", {{"ui", {{"deep", nested(17)}}}},
       "Settings in \"ui\" are nested deeper than 16 levels"},
      {"deep list", {{"ui", {{"deep", Json::parse(std::string(17, '[') + std::string(17, ']'))}}}},
       "Settings in \"ui\" are nested deeper than 16 levels"},
      {"a text of 64 KiB", {{"ui", {{"note", longest}}}}, std::nullopt},
      {"a text past 64 KiB", {{"ui", {{"note", longest + "x"}}}}, "A text in \"ui\" is longer than 64 KiB"},
      {"a text deep in a list", {{"app", {{"list", Json::array({Json::array({longest + "x"})})}}}},
       "A text in \"app\" is longer than 64 KiB"},
      {"a long key", {{"app", {{longest + "x", 1}}}}, "A text in \"app\" is longer than 64 KiB"},
      {"another top-level entry", {{"k1", longest + "x"}}, "A text in the configuration is longer than 64 KiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(config_bound_problem(c.config), c.problem) << c.name;
}

TEST(ConfigBounds, TheWholeFileIsAtMostOneMebibyte) {
  Json config{{"app", Json::object()}, {"ui", Json::object()}};
  // Each text stays below the 64 KiB limit for a single text, so only the total can be refused.
  // Sixteen make 992 KiB, which leaves 32 KiB for keys and punctuation; the seventeenth brings the
  // sum to 1,054 KiB.
  const std::string text(62 * 1024, 'x');
  for (int i = 0; i < 16; ++i) config["ui"]["k" + std::to_string(i)] = text;  // just under 1 MiB
  EXPECT_EQ(config_bound_problem(config), std::nullopt);
  config["ui"]["k16"] = text;
  auto problem = config_bound_problem(config);
  // Stops the test when no problem came back, because the next line dereferences it.
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find("more than 1024 KiB"), std::string::npos) << *problem;
}

// A probe that refuses the ports it is told to, and records what it was asked.
struct Probe {
  std::map<int, std::string> refused;
  std::vector<std::pair<std::string, int>> asked;
  // The returned function holds a pointer to this Probe, so the Probe must outlive it. A port is
  // recorded before it is looked up, so a refused one appears in `asked` too.
  PortProbe fn() {
    return [this](const std::string& key, int port) -> std::optional<std::string> {
      asked.emplace_back(key, port);
      auto it = refused.find(port);
      if (it == refused.end()) return std::nullopt;
      return it->second;
    };
  }
};

Json with_app(Json app) {
  Json base = {{"tcpPort", 8000}, {"wsEnabled", true}, {"wsPort", 8001}, {"deviceTcpServer", true},
               {"deviceTcpPort", 8888}};
  // A case names only the keys that differ from the base; an empty map leaves the base as it is.
  for (auto it = app.begin(); it != app.end(); ++it) base[it.key()] = it.value();
  return Json{{"app", base}};
}

struct PortCase {
  const char* name;
  Json old_app;
  Json new_app;
  std::vector<std::pair<std::string, int>> asked;
  std::optional<std::string> problem;
};

// In the last case 9000 is granted and 1 is refused, and the check stops there, so 7000 is never
// asked about. A clash between two configured ports is reported without a probe: wsPort 8000 meets
// tcpPort 8000 and `asked` stays empty. A server that is off neither has its port tried nor blocks
// it for another.
TEST(ListeningPortCheck, OnlyPortsTheChangeOpensAreTried) {
  const PortCase cases[] = {
      {"nothing changed", Json::object(), Json::object(), {}, std::nullopt},
      {"api port moved", Json::object(), {{"tcpPort", 9000}}, {{"tcpPort", 9000}}, std::nullopt},
      {"refused api port", Json::object(), {{"tcpPort", 1}}, {{"tcpPort", 1}},
       "Port 1 cannot be opened: permission denied"},
      {"instrument port in use", Json::object(), {{"deviceTcpPort", 7000}}, {{"deviceTcpPort", 7000}},
       "Port 7000 cannot be opened: already in use"},
      {"server switched on", {{"wsEnabled", false}}, {{"wsEnabled", true}}, {{"wsPort", 8001}}, std::nullopt},
      {"port of a server that stays off", {{"wsEnabled", false}}, {{"wsEnabled", false}, {"wsPort", 1}}, {},
       std::nullopt},
      {"server switched off with a new port", Json::object(), {{"deviceTcpServer", false}, {"deviceTcpPort", 1}}, {},
       std::nullopt},
      {"two servers on one port", Json::object(), {{"wsPort", 8000}}, {},
       "Port 8000 cannot be opened: it is also set for tcpPort"},
      {"a server that is off may share", {{"deviceTcpServer", false}}, {{"deviceTcpServer", false}, {"wsPort", 8888}},
       {{"wsPort", 8888}},
       std::nullopt},
      {"several moved, the first refusal wins", Json::object(), {{"tcpPort", 9000}, {"wsPort", 1}, {"deviceTcpPort", 7000}},
       {{"tcpPort", 9000}, {"wsPort", 1}}, "Port 1 cannot be opened: permission denied"},
  };
  for (const auto& c : cases) {
    // A new Probe for each case, since `asked` grows with every call.
    Probe probe;
    probe.refused = {{1, "permission denied"}, {7000, "already in use"}};
    EXPECT_EQ(listening_port_problem(with_app(c.old_app), with_app(c.new_app), probe.fn()), c.problem) << c.name;
    EXPECT_EQ(probe.asked, c.asked) << c.name;
  }
}

}  // namespace
}  // namespace quillon
