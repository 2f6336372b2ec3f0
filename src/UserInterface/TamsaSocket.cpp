#include "UserInterface/TamsaSocket.h"

#include "core/AfterReply.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>

#include "UserInterface/ChannelAccess.h"
#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/WsText.h"
#include "core/Constants.h"
#include "core/Logger.h"

namespace quillon {

namespace asio = boost::asio;

namespace {

std::string bool_text(bool value) { return value ? "True" : "False"; }

// Messages read and judged on the loop itself: a sign-in or a short request
// takes microseconds whatever its shape.
constexpr std::size_t kLoopMessageBytes = 4 * 1024;
// Objects and lists in a sign-in message: a login request has two.
constexpr std::size_t kSignInContainerLimit = 16;

// A message as JSON: every failure to read it (encoding, syntax, numbers
// beyond range, nesting) is a JsonReadError.
Json read_message(const WsMessage& message, std::size_t maxContainers = kJsonContainerLimit) {
  if (!message.binary) return parse_json_text(message.data, kJsonDepthLimit, maxContainers);
  std::string text;
  try {
    text = json_bytes_to_utf8(message.data);
  } catch (const std::invalid_argument&) {
    throw JsonReadError(0, "undecodable text encoding");
  }
  return parse_json_text(text, kJsonDepthLimit, maxContainers);
}

// The text message that ends a failed file reply: the command, an error
// status and the failure.
std::string file_failure_text(const Request& request, const std::string& failure) {
  Json reply = Json::object();
  reply["Request"] = request.command.value("Request", Json(""));
  reply["Status"] = "error";
  reply["StatusMessage"] = "File transfer failed: " + failure;
  return to_reply_text(reply);
}

}  // namespace

TamsaSocket::TamsaSocket(InterpretInterface& managerIn, WsChannelStore store, WsClientSettings settings,
                         WorkerPool* workers, TokenManager* tokens, std::shared_ptr<Clock> clock)
    : ChannelBroker(managerIn, &wsSender, std::move(clock), workers, channelWorkerCount()),
      wsSender(std::make_shared<WsChannelClients>()),
      store_(std::move(store)),
      settings_(std::move(settings)),
      workers_(workers),
      tokens_(tokens ? tokens : &TokenManager::instance()),
      door_(std::make_shared<DoorAdmission>(settings_.admission, "WebSocket")) {
  // The store pushes on its channel whether or not one was ever saved.
  auto map = channelClients();
  MutexLock lock(map->mutex);
  map->channels.try_emplace(kStoreStatusChannel);
}

TamsaSocket::~TamsaSocket() = default;

template <class F>
asio::awaitable<std::invoke_result_t<F>> TamsaSocket::blocking(F work) {
  return WorkerPool::run_on(workers_, std::move(work));
}

asio::awaitable<void> TamsaSocket::pause(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

bool TamsaSocket::disabled_external_login() const {
  try {
    if (settings_.disabled_external_login) return settings_.disabled_external_login();
    Json value = request_setting("disabledExternalLogin", false);
    return value.is_boolean() ? value.get<bool>() : (value.is_number() && value.get<double>() != 0.0);
  } catch (const std::exception& e) {
    request_logger().warning("disabledExternalLogin unreadable:", e.what());
    return false;
  }
}

std::size_t TamsaSocket::connectedClientsCount() const {
  MutexLock lock(clientsMutex_);
  return clients_.size();
}

std::set<WsConnectionPtr> TamsaSocket::clients() const {
  MutexLock lock(clientsMutex_);
  return clients_;
}

bool TamsaSocket::subscribe(const std::string& channel, const WsConnectionPtr& client) {
  request_logger().info("general", "subscribing for channel " + escaped_text(channel));
  auto map = channelClients();
  MutexLock lock(map->mutex);
  map->channels[channel].insert(client);
  return true;
}

void TamsaSocket::unsubsribeAll(const WsConnectionPtr& client) {
  auto map = channelClients();
  MutexLock lock(map->mutex);
  for (auto& [name, members] : map->channels) members.erase(client);
}

void TamsaSocket::onClientDisconnect(const WsConnectionPtr& client) {
  {
    MutexLock lock(clientsMutex_);
    clients_.erase(client);
  }
  unsubsribeAll(client);
}

std::string TamsaSocket::_extract_cookie(const std::string& cookie_header, const std::string& name) {
  const std::string wanted = name + "=";
  std::size_t start = 0;
  while (start <= cookie_header.size()) {
    std::size_t end = cookie_header.find(';', start);
    if (end == std::string::npos) end = cookie_header.size();
    std::size_t a = start, b = end;
    while (a < b && std::isspace(static_cast<unsigned char>(cookie_header[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(cookie_header[b - 1]))) --b;
    std::string part = cookie_header.substr(a, b - a);
    if (part.rfind(wanted, 0) == 0) return part.substr(wanted.size());
    start = end + 1;
  }
  return {};
}

CallerSite TamsaSocket::judge_opening_site(const WsConnection& websocket) const {
  BrowserHeaders headers;
  if (std::string origin = websocket.header("Origin"); !origin.empty()) headers.origin = std::move(origin);
  headers.fetchSite = websocket.header("Sec-Fetch-Site");
  const CallerSite site = judge_site(headers, settings_.own_origins ? settings_.own_origins()
                                                                    : OwnWebOrigins{{80, 443}, UnitNames()});
  if (site == CallerSite::otherSite) {
    request_logger().repeatable_warning("WebSocket client " + websocket.remote_host(), "Other site",
                                        other_site_warning("WebSocket", headers, websocket.remote_host()));
  }
  return site;
}

bool TamsaSocket::connection_has_token(const WsConnection& connection) {
  return connection.signedIn && !connection.signInToken.empty() && tokens_->validate_token(connection.signInToken);
}

AccessVerdict TamsaSocket::check_request_access(const Json& command, const std::optional<std::string>& clientIp,
                                                bool hasValidToken, CallerSite site) {
  return judge_channel_request(manager, *tokens_, command, clientIp, hasValidToken, site);
}

std::optional<std::string> TamsaSocket::check_channel_requests(const Json& cfg,
                                                               const std::optional<std::string>& clientIp,
                                                               bool hasValidToken, CallerSite site) {
  return judge_channel_requests(manager, *tokens_, cfg, clientIp, hasValidToken, site);
}

std::optional<std::string> TamsaSocket::check_channel_bounds(const Json& cfg, const std::string& channel) {
  if (!cfg.is_object()) return std::nullopt;  // parseChannelConfig refuses it
  if (auto requests = cfg.find("Requests");
      requests != cfg.end() && requests->is_array() && requests->size() > settings_.max_requests_per_channel) {
    return "A channel holds at most " + std::to_string(settings_.max_requests_per_channel) + " requests";
  }
  Json saved = Json::object();
  if (store_.load) {
    saved = store_.load();
  } else {
    auto map = channelClients();
    MutexLock lock(map->mutex);
    for (const auto& [name, members] : map->channels) saved[name] = Json::object();
  }
  if (!saved.is_object()) saved = Json::object();
  if (!saved.contains(channel) && saved.size() >= settings_.max_channels) {
    return "At most " + std::to_string(settings_.max_channels) + " channels can be saved";
  }
  if (store_.load) {
    saved[channel] = cfg;
    if (to_file_text(saved).size() > settings_.max_channel_file_bytes) {
      return "The saved channels would exceed " + std::to_string(settings_.max_channel_file_bytes) + " bytes";
    }
  }
  return std::nullopt;
}

std::optional<std::string> TamsaSocket::apply_subscription(const Json& cfg, const std::string& channel,
                                                           const WsConnectionPtr& client,
                                                           const std::optional<std::string>& clientIp) {
  if (auto refusal = check_channel_bounds(cfg, channel)) {
    request_logger().repeatable_warning("WebSocket client " + clientIp.value_or(""), "Channel refused",
                                        join_log_parts("Channel", escaped_text(channel), "refused:", *refusal));
    return refusal;
  }
  if (auto refusal = check_channel_requests(cfg, clientIp, client && connection_has_token(*client),
                                            client ? client->site : CallerSite::noOrigin)) {
    return refusal;
  }
  parseChannelConfig(cfg, channel);
  if (client) {
    unsubsribeAll(client);
    subscribe(channel, client);
  }
  return std::nullopt;
}

void TamsaSocket::parseChannelConfig(const Json& cfg, const std::string& channel) {
  // Credentials are never kept with a channel: its periodic runs need no
  // caller, they were judged when the channel was made.
  Json clean = without_credentials(cfg);
  ChannelBroker::parseChannelConfig(clean, channel);
  if (store_.save) store_.save(channel, clean);
  auto map = channelClients();
  MutexLock lock(map->mutex);
  map->channels.try_emplace(channel);
}

void TamsaSocket::deleteChannel(const std::string& channelToDelete) {
  {
    auto map = channelClients();
    MutexLock lock(map->mutex);
    auto it = map->channels.find(channelToDelete);
    if (it == map->channels.end()) throw std::out_of_range("channel " + channelToDelete + " not found");
    // The store's channel keeps its subscribers; only its saved requests go.
    if (channelToDelete != kStoreStatusChannel) map->channels.erase(it);
  }
  bool removed = false;
  try {
    removed = store_.remove && store_.remove(channelToDelete);
  } catch (...) {
    // The channel left the saved map but its file was not written: its
    // periodic requests end all the same.
    ChannelBroker::deleteChannel(channelToDelete);
    throw;
  }
  if (!removed) throw std::out_of_range("channel " + channelToDelete + " not saved");
  ChannelBroker::deleteChannel(channelToDelete);
}

void TamsaSocket::restore_channels() {
  if (!store_.load) return;
  Json saved;
  try {
    saved = store_.load();
  } catch (const std::exception& e) {
    request_logger().error("Saved WebSocket channels unreadable:", e.what());
    return;
  }
  if (!saved.is_object()) {
    if (!saved.is_null()) request_logger().error("Saved WebSocket channels are not a map; none restored");
    return;
  }
  std::size_t restored = 0;
  for (auto& [name, cfg] : saved.items()) {
    if (name == "version") continue;
    try {
      if (restored >= settings_.max_channels) throw std::length_error("more saved channels than the bound");
      auto requests = cfg.is_object() ? cfg.find("Requests") : cfg.end();
      if (cfg.is_object() && requests != cfg.end() && requests->is_array() &&
          requests->size() > settings_.max_requests_per_channel) {
        throw std::length_error("more requests than a channel may hold");
      }
      parseChannelConfig(cfg, name);
      ++restored;
    } catch (const std::exception& e) {
      request_logger().error("Skipping saved WebSocket channel", escaped_text(name) + ":", escaped_text(e.what()));
    }
  }
}

void TamsaSocket::sendToChannel(std::string message, std::string channel) {
  asio::io_context* loop = asyncloop();
  if (!loop) return;
  asio::post(*loop, [this, message = std::move(message), channel = std::move(channel)] {
    WebsocketSend::deliver(wsSender.snapshot(channel), message, "error sending websocket message: ");
  });
}

asio::awaitable<void> TamsaSocket::sendToChannelAsync(std::string message, std::string channel) {
  co_await wsSender.send(std::move(message), std::move(channel));
}

void TamsaSocket::sendAll(const Json& msg) {
  std::string text;
  if (msg.is_object()) {
    text = to_reply_text(msg);
  } else if (msg.is_string()) {
    text = msg.get<std::string>();
  } else {
    throw std::invalid_argument(std::string("Wrong websocket send type ") + msg.type_name());
  }
  asio::io_context* loop = asyncloop();
  if (!loop) return;
  asio::post(*loop, [this, text = std::move(text)] {
    std::set<WsConnectionPtr> recipients;
    {
      auto map = channelClients();
      MutexLock lock(map->mutex);
      for (auto& [name, members] : map->channels) recipients.insert(members.begin(), members.end());
    }
    WebsocketSend::deliver(recipients, text, "Error sending message to client: ");
  });
}

void TamsaSocket::reload_ui() { sendAll(Json{{"Request", "reloadUI"}, {"Status", "ok"}}); }

void TamsaSocket::send_token_invalid() {
  sendAll(Json{{"Request", "tokenInvalid"}, {"Status", "ok"}});
  close_revoked_connections();
}

void TamsaSocket::close_revoked_connections() {
  asio::io_context* loop = asyncloop();
  if (!loop) return;
  // Posted after the notice, so each client reads it before the close.
  asio::post(*loop, [this, loop] {
    for (const WsConnectionPtr& client : clients()) {
      if (client->signInToken.empty() || connection_has_token(*client)) continue;
      asio::co_spawn(
          *loop,
          [client]() -> asio::awaitable<void> {
            try {
              co_await client->close(1008, "tokenInvalid");
            } catch (...) {
              client->abort();
            }
          },
          asio::detached);
    }
  });
}

asio::awaitable<void> TamsaSocket::stream_file(Request& request, const WsConnectionPtr& websocket) {
  auto stream = request.fileStream();
  const std::optional<std::uint64_t> length = stream->length();
  std::uint64_t sentBytes = 0;
  try {
    for (;;) {
      FileStream::Look look = stream->take(std::chrono::milliseconds(0));
      for (auto& chunk : look.chunks) {
        if (length && sentBytes + chunk.size() > *length) chunk.resize(static_cast<std::size_t>(*length - sentBytes));
        request_logger().info("general", std::string("adding response bytes [ws]"));
        sentBytes += chunk.size();
        co_await websocket->send(std::move(chunk), true);
      }
      if (look.ready) {
        std::optional<std::string> failure = look.failure;
        if (!failure && length && sentBytes < *length)
          failure = "the file ended after " + std::to_string(sentBytes) + " of " + std::to_string(*length) + " bytes";
        if (failure) {
          // One text message names the failure, so the client knows the bytes are short.
          request_logger().error("File reply failed [ws]: " + capped_log_text(escaped_text(*failure)));
          co_await websocket->send(file_failure_text(request, *failure));
          co_return;
        }
        request_logger().info("general", std::string("breaking loop download [ws]"));
        co_return;
      }
      if (look.chunks.empty()) {
        co_await pause(settings_.file_poll);
        if (!websocket->is_open()) {
          stream->cancel();  // the client is gone: let the producer stop
          co_return;
        }
      }
    }
  } catch (...) {
    stream->cancel();  // nobody takes the rest: let the producer stop
    throw;
  }
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> TamsaSocket::off_loop_if_long(const WsMessage& message, F work) {
  if (message.data.size() <= kLoopMessageBytes) co_return work();
  co_return co_await blocking(std::move(work));
}

asio::awaitable<void> TamsaSocket::handleMessage(WsMessage messageBytes, WsConnectionPtr websocket, std::string clientIp) {
  if (is_blank(messageBytes.data)) co_return;
  auto readAndLog = [&messageBytes] {
    Json read = read_message(messageBytes);
    request_logger().info("general", "Received from client: " + capped_log_text(masked_text(read)));
    return read;
  };
  Json message = co_await off_loop_if_long(messageBytes, std::move(readAndLog));

  static const Json wrongFormat = Json{{"error", "Wrong message format"}};
  const std::string wrongFormatText = to_reply_text(wrongFormat);
  if (!message.is_object()) {
    co_await websocket->send(wrongFormatText);
    co_return;
  }
  if (message.contains("Request")) {
    const bool signedIn = connection_has_token(*websocket);
    // A long request is copied, judged and, when refused, answered on a
    // worker, as it was read.
    std::shared_ptr<Request> request;
    auto judge = [&] {
      request = std::make_shared<Request>(std::move(message), clientIp, true);
      request->site = websocket->site;
      AccessVerdict verdict = check_request_access(request->command, clientIp, signedIn, websocket->site);
      if (verdict.allowed) return std::string();
      request_logger().info("interpreting", request->command["Request"].is_string()
                                        ? capped_log_text(escaped_text(request->command["Request"].get<std::string>())) +
                                              " can't execute"
                                        : std::string("request can't execute"));
      request->errors.push_back(verdict.reason);
      std::string text = request->get_response_to_send();
      request_logger().info("interpreting", request->text_form() + " -> " + capped_log_text(masked_text(request->response_)));
      return text;
    };
    std::string refusal = co_await off_loop_if_long(messageBytes, std::move(judge));
    if (!refusal.empty()) {
      co_await websocket->send(std::move(refusal));
      co_return;
    }
    ActionArgs args;
    args.websocket = std::static_pointer_cast<void>(websocket);
    // Named, not a temporary of the co_await: GCC 12 mishandles closure
    // temporaries kept across a suspension.
    // Work deferred by the request's listeners (a stop of this very server)
    // runs once the reply has gone out.
    auto deferred = std::make_shared<std::vector<std::function<void()>>>();
    auto dispatch = [this, request, args, deferred] {
      AfterReplyScope scope;
      manager.interpret_Request(*request, args);
      *deferred = scope.take();
      return 0;
    };
    co_await blocking(std::move(dispatch));
    try {
      if (request->isFile) {
        co_await stream_file(*request, websocket);
      } else {
        auto render = [request] { return request->get_response_to_send(); };
        std::string text = co_await blocking(std::move(render));
        if (!text.empty()) co_await websocket->send(std::move(text));
      }
    } catch (...) {
      run_deferred(std::move(*deferred));
      throw;
    }
    run_deferred(std::move(*deferred));
    co_return;
  }
  if (message.contains("Requests")) {
    Json cfg = message;
    std::string channel = "main";
    if (auto it = cfg.find("Channel"); it != cfg.end()) {
      if (!it->is_string()) {
        co_await websocket->send(wrongFormatText);
        co_return;
      }
      channel = it->get<std::string>();
      cfg.erase("Channel");
    }
    auto apply = [&] { return apply_subscription(cfg, channel, websocket, clientIp); };
    if (auto refusal = co_await off_loop_if_long(messageBytes, std::move(apply))) {
      Json reply{{"Channel", channel}, {"Status", "error"}, {"StatusMessage", *refusal}};
      const std::string replyText = to_reply_text(reply);
      co_await websocket->send(replyText);
      co_return;
    }
    Json reply{{"Channel", channel},
               {"Status", "ok"},
               {"Response", Json{{"message", "Configuration applied successfully"}}}};
    const std::string replyText = to_reply_text(reply);
    co_await websocket->send(replyText);
    co_return;
  }
  co_await websocket->send(wrongFormatText);
}

asio::awaitable<bool> TamsaSocket::sign_in(const WsConnectionPtr& websocket, const std::string& clientIp) {
  auto first = co_await websocket->receive(settings_.admission.unfinishedDeadline);
  if (!first) {
    request_logger().info("general", std::string("WebSocket sign-in timed out for ") + clientIp);
    const std::string reason = "Sign-in timeout";
    co_await websocket->close(1008, reason);
    co_return false;
  }
  const std::string& authMessage = first->data;
  Json loginMessage;
  bool isRequest = false;
  try {
    auto read = [&first] { return read_message(*first, kSignInContainerLimit); };
    loginMessage = co_await off_loop_if_long(*first, std::move(read));
    isRequest = loginMessage.is_object() && loginMessage.contains("Request");
  } catch (const std::exception&) {
    isRequest = false;
  }
  if (isRequest) {
    if (loginMessage["Request"] != Json(std::string("login"))) co_return false;
    auto request = std::make_shared<Request>(loginMessage, clientIp, false);
    request->site = websocket->site;
    auto login = [this, request] {
      manager.interpret_Request(*request);
      const Json& reply = request->get_response();
      auto response = reply.find("Response");
      if (response == reply.end() || !response->is_object()) return std::string();
      auto value = response->find("token");
      return value != response->end() && value->is_string() ? value->get<std::string>() : std::string();
    };
    std::string token = co_await blocking(std::move(login));
    if (token.empty()) co_return false;
    co_await websocket->send(token);
    websocket->signInToken = token;
    websocket->signedIn = true;
    co_return true;
  }
  if (!authMessage.empty() && tokens_->validate_token(authMessage)) {
    websocket->signInToken = authMessage;
    websocket->signedIn = true;
    co_return true;
  }
  const std::string refusal = to_reply_text(Json{{"Request", "tokenInvalid"}, {"Status", "ok"}});
  co_await websocket->send(refusal);
  co_return false;
}

asio::awaitable<void> TamsaSocket::websocket_handler(WsConnectionPtr websocket) {
  auto& log = request_logger();
  bool admitted = false;
  bool counted = false;
  std::optional<DoorAdmission::Ticket> ticket;
  try {
    const std::string clientIp = websocket->remote_host();
    websocket->site = judge_opening_site(*websocket);
    // Signing in and admitted connections share the door; one still signing
    // in is closed to make room for a newcomer (DoorAdmission says which), so
    // silent connections lock nobody out. The close is posted: the door's lock is
    // held while it is asked for.
    ticket = DoorAdmission::admit(door_, clientIp, [loop = asyncloop(), weak = std::weak_ptr<WsConnection>(websocket)] {
      auto drop = [weak] {
        if (auto connection = weak.lock()) connection->abort();
      };
      if (loop) {
        boost::asio::post(*loop, drop);
      } else {
        drop();
      }
    });
    const bool full = !ticket;
    const std::size_t count = connectedClientsCount();
    log.info("general", std::string("Client connected."),
             websocket->remote_host() + ":" + std::to_string(websocket->remote_port()), full, count,
             settings_.admission.maxConnections);
    if (full) {
      const std::string reason = kFullReason;
      co_await websocket->close(1000, reason);
      onClientDisconnect(websocket);
      co_return;
    }
    ++signingIn_;
    counted = true;
    const std::string cookieHeader = websocket->header("Cookie");
    const std::string cookieToken = _extract_cookie(cookieHeader, "token");
    // A cookie rides along with any page the browser opens; only the unit's
    // own pages may use it to sign a connection in.
    const bool cookieValid =
        !cookieToken.empty() && websocket->site != CallerSite::otherSite && tokens_->validate_token(cookieToken);
    if (cookieValid) {
      websocket->signInToken = cookieToken;
      websocket->signedIn = true;
    }
    bool mayEnter = true;
    if (who_may_call(clientIp, false, disabled_external_login(), websocket->site) != "remote") {
      mayEnter = true;
    } else {
      log.info("general", "WS auth: cookie_present=" + bool_text(!cookieHeader.empty()) +
                              ", token_valid=" + bool_text(cookieValid));
      if (!cookieValid) mayEnter = co_await sign_in(websocket, clientIp);
    }
    --signingIn_;
    counted = false;
    if (!mayEnter) {
      onClientDisconnect(websocket);
      co_return;
    }
    websocket->allow_large_messages();
    ticket->finished();
    {
      MutexLock lock(clientsMutex_);
      clients_.insert(websocket);
    }
    admitted = true;

    std::string greeting;
    if (greeting_) {
      auto greet = [this, clientIp] { return greeting_(clientIp); };
      greeting = co_await blocking(std::move(greet));
    } else if (auto action = manager.Actions()->find("checkUpdate")) {
      auto greet = [this, clientIp, name = action->name] {
        Request request(Json{{"Request", name}}, clientIp, true);
        manager.interpret_Request(request);
        return request.get_response_to_send();
      };
      greeting = co_await blocking(std::move(greet));
    }
    if (!greeting.empty()) co_await websocket->send(std::move(greeting));

    for (;;) {
      try {
        auto message = co_await websocket->receive();
        std::string boundRefusal;
        try {
          co_await handleMessage(std::move(*message), websocket, clientIp);
        } catch (const JsonReadError& e) {
          // Position and kind only: the text may hold a password.
          log.repeatable_error("WebSocket client " + clientIp, std::string("Invalid JSON received: ") + e.what(),
                               std::string("Invalid JSON received: ") + e.what());
          // Text that is no JSON gets no reply; JSON past a bound is named.
          if (e.pastBound) boundRefusal = to_reply_text(Json{{"error", "Wrong message format"}, {"reason", e.what()}});
        }
        if (!boundRefusal.empty()) co_await websocket->send(std::move(boundRefusal));
      } catch (const WsClosedError& e) {
        if (e.code == 1001) {
          log.info("general", std::string("WebSocket closed: Going Away (1001)"));
        } else {
          log.repeatable_error("WebSocket client " + clientIp, "WebSocket closed: " + std::to_string(e.code),
                               "WebSocket closed: " + std::to_string(e.code) + " - " + escaped_text(e.reason));
        }
        break;
      } catch (const std::exception& e) {
        log.repeatable_error("WebSocket client " + clientIp,
                             std::string("Error handling websocket message ") + e.what(),
                             join_log_parts("Error handling websocket message", capped_log_text(escaped_text(e.what()))));
        break;
      }
      co_await pause(settings_.message_pause);
    }
  } catch (const WsClosedError&) {
    log.info("general", std::string("Client disconnected."));
  } catch (const std::exception& e) {
    log.error(std::string("Websocket handler error: ") + capped_log_text(escaped_text(e.what())));
  }
  if (counted) --signingIn_;
  if (admitted) onClientDisconnect(websocket);
  if (ticket) ticket->release();
}

}  // namespace quillon
