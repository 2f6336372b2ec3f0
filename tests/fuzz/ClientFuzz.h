#pragma once
// One fuzz input fed to the client doors: the HTTP request handler (a POST
// body to its reply) and the WebSocket message handler (a first message of a
// caller that must sign in, or a message of an admitted client). Every
// failure the door reports is an accepted outcome; a crash, a hang or a
// sanitizer report is a fault.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "UserInterface/Action.h"
#include "UserInterface/ClientCommunication.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/TokenManager.h"

namespace quillon::fuzz {

class FuzzAction : public Action {
 public:
  FuzzAction(std::string command, std::function<void(Request&)> run) : run_(std::move(run)) {
    name = std::move(command);
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& request, const ActionArgs&) override { run_(request); }

 private:
  std::function<void(Request&)> run_;
};

// A dispatcher with a few actions that read their parameters the usual ways,
// logging nowhere.
struct FuzzDoors {
  FuzzDoors() {
    set_request_logger(&quiet);
    set_request_setting_reader([](const std::string& key, const Json& fallback) {
      if (key == "echo") return Json(true);
      if (key == "disabledExternalLogin") return Json(false);
      return fallback;
    });
    dispatcher = std::make_unique<InterpretInterface>(
        [this] {
          std::vector<ActionPtr> table;
          table.push_back(std::make_shared<FuzzAction>("checkUpdate", [](Request& r) {
            r.add_to_Response(Json{{"Response", Json{{"update", false}}}});
          }));
          table.push_back(std::make_shared<FuzzAction>("getResults", [](Request& r) {
            r.add_to_Response(Json{{"Response", r.command.value("Params", Json::object())}});
          }));
          table.push_back(std::make_shared<FuzzAction>("login", [this](Request& r) {
            const Json params = r.command.value("Params", Json::object());
            if (params.value("password", Json()) == Json("secret")) {
              r.add_to_Response(Json{{"Response", Json{{"token", tokens.generate_token()}}}});
            } else {
              r.errors.emplace_back("Wrong password");
            }
          }));
          table.push_back(std::make_shared<FuzzAction>("download", [](Request& r) {
            r.setResponseFile(r.command.value("Params", Json::object()).value("name", std::string("f")));
            r.appendFileBytes("chunk");
            r.setReady();
          }));
          return table;
        },
        &tokens);
  }
  ~FuzzDoors() {
    set_request_setting_reader({});
    set_request_logger(nullptr);
  }

  LoggerClass quiet;  // writes nowhere
  TokenManager tokens;
  std::unique_ptr<InterpretInterface> dispatcher;
};

inline FuzzDoors& doors() {
  static FuzzDoors* shared = new FuzzDoors();  // kept for the whole run
  return *shared;
}

inline void fuzz_http_body(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    auto request = handle_post_body(*doors().dispatcher, body, "127.0.0.1");
    while (request->getHeader()) {
    }
    if (!request->isFile) (void)request->get_response_to_send();
  } catch (const std::exception&) {
  }
}

// A connection that hands over its queued messages, then is closed.
class FuzzConnection : public WsConnection {
 public:
  FuzzConnection(std::string host, std::deque<WsMessage> messages) : host_(std::move(host)), messages_(std::move(messages)) {}
  std::string remote_host() const override { return host_; }
  unsigned short remote_port() const override { return 40000; }
  std::string header(std::string_view) const override { return {}; }
  boost::asio::awaitable<std::optional<WsMessage>> receive(
      std::optional<std::chrono::steady_clock::duration>) override {
    if (messages_.empty()) throw WsClosedError(1000, "");
    WsMessage next = std::move(messages_.front());
    messages_.pop_front();
    co_return next;
  }
  boost::asio::awaitable<void> send(std::string data, bool) override {
    sent += data.size();
    co_return;
  }
  bool push(std::string, bool) override { return true; }
  boost::asio::awaitable<void> close(int, std::string) override { co_return; }
  void abort() override {}
  bool is_open() const override { return true; }
  std::size_t sent = 0;

 private:
  std::string host_;
  std::deque<WsMessage> messages_;
};

// The first byte picks the caller (one that must sign in, or the unit's own
// page) and text or binary; the rest is the message, sent twice.
inline void fuzz_ws_message(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const bool remote = data[0] & 1;
  const bool binary = data[0] & 2;
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  Json saved = Json::object();
  WsChannelStore store{[&saved] { return saved; }, [&saved](const std::string& c, const Json& cfg) { saved[c] = cfg; },
                       [&saved](const std::string& c) { return saved.erase(c) > 0; }};
  WsClientSettings settings;
  settings.message_pause = std::chrono::steady_clock::duration::zero();
  settings.disabled_external_login = [] { return false; };
  TamsaSocket tamsa(*doors().dispatcher, store, settings, nullptr, &doors().tokens);
  boost::asio::io_context loop;
  tamsa.setAsyncloop(&loop);
  auto connection = std::make_shared<FuzzConnection>(remote ? "10.0.0.9" : "127.0.0.1",
                                                     std::deque<WsMessage>{{message, binary}, {message, binary}});
  bool done = false;
  boost::asio::co_spawn(loop, tamsa.websocket_handler(connection), [&done](std::exception_ptr) { done = true; });
  while (!done && loop.run_one() > 0) {
  }
}

}  // namespace quillon::fuzz
