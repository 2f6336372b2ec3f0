#pragma once
// A WebSocket server on 127.0.0.1 wired as the service wires it, with a
// small action table, a token store and a channel store of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "UserInterface/Action.h"
#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WebSocketServerStart.h"
#include "UserInterface/WorkerPool.h"
#include "UserInterface/request_test_support.h"
#include "support/TestSupport.h"

namespace quillon::test {

class LambdaAction : public Action {
 public:
  LambdaAction(std::string command, EtokenRequireLevel level, std::function<void(Request&, const ActionArgs&)> body,
               bool websocketOnly = false)
      : body_(std::move(body)) {
    name = std::move(command);
    tokenRequire(level);
    wsOnly(websocketOnly);
  }
  void execute(Request& request, const ActionArgs& args) override { body_(request, args); }

 private:
  std::function<void(Request&, const ActionArgs&)> body_;
};

class MemoryChannelStore {
 public:
  WsChannelStore store() {
    return WsChannelStore{
        [this] {
          std::lock_guard lock(mutex);
          return saved;
        },
        [this](const std::string& channel, const Json& cfg) {
          std::lock_guard lock(mutex);
          saved[channel] = cfg;
          ++saves;
        },
        [this](const std::string& channel) {
          std::lock_guard lock(mutex);
          if (!saved.contains(channel)) return false;
          saved.erase(channel);
          return true;
        }};
  }
  Json get() {
    std::lock_guard lock(mutex);
    return saved;
  }
  std::mutex mutex;
  Json saved = Json::object();
  int saves = 0;
};

struct WsServerOptions {
  WsClientSettings clients;
  WsConnectionLimits limits;
  Json savedChannels = Json::object();
  std::string certPath = "/nonexistent/cert.pem";
  std::string keyPath = "/nonexistent/key.pem";
  // Caller classes by address; anything else is "remote".
  std::map<std::string, std::string> classes = {{"127.0.0.1", "local"}};
  std::chrono::steady_clock::duration stopGrace = std::chrono::seconds(2);
  std::chrono::steady_clock::duration moveGrace = std::chrono::seconds(1);
};

class WsTestServer {
 public:
  explicit WsTestServer(WsServerOptions options = {}) : workers(4) {
    set_caller_classifier([classes = options.classes](const std::optional<std::string>& ip, bool disabled) {
      if (disabled) return std::string("local");
      auto it = classes.find(ip.value_or(""));
      return it == classes.end() ? std::string("remote") : it->second;
    });
    store.saved = options.savedChannels;
    dispatcher = std::make_unique<InterpretInterface>([this] { return actions(); }, &tokens);
    WsClientSettings clientSettings = options.clients;
    tamsa = std::make_unique<TamsaSocket>(*dispatcher, store.store(), clientSettings, &workers, &tokens);
    WsServerSettings serverSettings;
    serverSettings.address = "127.0.0.1";
    serverSettings.cert_path = options.certPath;
    serverSettings.key_path = options.keyPath;
    serverSettings.ws_port = [this] { return wantedPort.load(); };
    serverSettings.limits = options.limits;
    serverSettings.stop_grace = options.stopGrace;
    serverSettings.move_grace = options.moveGrace;
    wantedPort = free_tcp_port();
    server = start_websocket_server(*tamsa, serverSettings, [](TamsaSocket&) {
      std::vector<ActionPtr> extra;
      for (const char* name : {"subscribeChannel", "getChannelList", "deleteChannel"}) {
        extra.push_back(std::make_shared<LambdaAction>(name, EtokenRequireLevel::requireOnAccessPoint,
                                                       [](Request&, const ActionArgs&) {}, true));
      }
      return extra;
    });
    server->restart();
    wait_listening();
  }

  ~WsTestServer() {
    open_slow_gate();
    server->shutdown();
    workers.stop();
    tamsa->stopChannelWorkers();
    server.reset();
    tamsa.reset();
    set_caller_classifier({});
  }

  void wait_listening() {
    ASSERT_TRUE(test::eventually([&] { return server->listening() && server->port(); }));
  }
  int port() const { return server->port().value_or(-1); }
  void open_slow_gate() {
    slowGate.update([&] { slowOpen = true; });
  }

  // The server side of a client, found by the client's port.
  WsConnectionPtr connection_of(unsigned short clientPort) {
    for (auto& c : tamsa->clients()) {
      if (c->remote_port() == clientPort) return c;
    }
    return nullptr;
  }

  std::vector<ActionPtr> actions() {
    auto ok = [](Json response) {
      return [response](Request& r, const ActionArgs&) { r.add_to_Response(Json{{"Response", response}}); };
    };
    std::vector<ActionPtr> list;
    list.push_back(std::make_shared<LambdaAction>("checkUpdate", EtokenRequireLevel::NeverRequire,
                                                  ok(Json{{"update", false}})));
    list.push_back(std::make_shared<LambdaAction>("getResults", EtokenRequireLevel::requireOnWifi,
                                                  [this](Request& r, const ActionArgs&) {
                                                    r.add_to_Response(Json{{"Response", Json{{"n", ++results}}}});
                                                  }));
    list.push_back(std::make_shared<LambdaAction>("secure", EtokenRequireLevel::requireOnAccessPoint,
                                                  ok(Json{{"secret", 42}})));
    list.push_back(std::make_shared<LambdaAction>(
        "login", EtokenRequireLevel::NeverRequire, [this](Request& r, const ActionArgs&) {
          const Json& params = r.command.contains("Params") ? r.command["Params"] : Json::object();
          if (params.value("password", "") == "secret") {
            r.add_to_Response(Json{{"Response", Json{{"token", tokens.generate_token()}}}});
          } else {
            r.errors.emplace_back("Wrong password");
          }
        }));
    // Blocks its worker until the test opens the gate.
    list.push_back(std::make_shared<LambdaAction>("slow", EtokenRequireLevel::NeverRequire,
                                                  [this](Request& r, const ActionArgs&) {
                                                    slowGate.update([&] { ++slowStarted; });
                                                    slowGate.wait_for([&] { return slowOpen; });
                                                    r.add_to_Response(Json{{"Response", "slept"}});
                                                  }));
    // Slower than any channel period; counts how many run at once.
    list.push_back(std::make_shared<LambdaAction>("stall", EtokenRequireLevel::NeverRequire,
                                                  [this](Request& r, const ActionArgs&) {
                                                    const int now = ++stallsRunning;
                                                    for (int seen = maxStallsRunning.load();
                                                         now > seen && !maxStallsRunning.compare_exchange_weak(seen, now);) {
                                                    }
                                                    ++stalls;
                                                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                                    --stallsRunning;
                                                    r.add_to_Response(Json{{"Response", "stalled"}});
                                                  }));
    list.push_back(std::make_shared<LambdaAction>("big", EtokenRequireLevel::NeverRequire,
                                                  [](Request& r, const ActionArgs&) {
                                                    r.add_to_Response(Json{{"Response", std::string(200000, 'x')}});
                                                  }));
    list.push_back(std::make_shared<LambdaAction>(
        "download", EtokenRequireLevel::NeverRequire, [](Request& r, const ActionArgs&) {
          r.setResponseFile("data.bin");
          std::thread([writer = r.fileWriter()]() mutable {
            for (int i = 0; i < 3; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(60));
              writer.write("chunk" + std::to_string(i));
            }
            writer.finish();
          }).detach();
        }));
    list.push_back(std::make_shared<LambdaAction>("whoami", EtokenRequireLevel::NeverRequire,
                                                  [](Request& r, const ActionArgs& args) {
                                                    r.add_to_Response(Json{{"Response", Json{{"connection", args.websocket != nullptr}}}});
                                                  }));
    return list;
  }

  RequestEnvironment env;
  TokenManager tokens;
  WorkerPool workers;
  MemoryChannelStore store;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::unique_ptr<TamsaSocket> tamsa;
  std::unique_ptr<WebSocketServer> server;
  std::atomic<int> wantedPort{0};
  std::atomic<int> results{0};
  std::atomic<int> stalls{0}, stallsRunning{0}, maxStallsRunning{0};
  test::Changes slowGate;  // guards the two below
  int slowStarted = 0;
  bool slowOpen = false;
};

inline Json parse(const std::optional<std::string>& text) {
  if (!text) return Json();
  return Json::parse(*text);
}

}  // namespace quillon::test
