#pragma once
// The one WebSocket client and channel manager: admits connections (limit,
// sign-in), hands their messages to the dispatcher, keeps the channel
// subscriptions, and pushes channel replies and broadcasts.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "UserInterface/ChannelBroker.h"
#include "UserInterface/DoorAdmission.h"
#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WebsocketSend.h"
#include "UserInterface/WsConnection.h"

namespace quillon {

// Where channel configurations are kept (the configuration's channel file).
struct WsChannelStore {
  // Channel name -> configuration, without the "version" entry.
  std::function<Json()> load;
  // Stores one channel and rewrites the file.
  std::function<void(const std::string& channel, const Json& cfg)> save;
  // Removes one channel and rewrites the file; false when it was not saved.
  std::function<bool(const std::string& channel)> remove;
};

struct WsClientSettings {
  // Connections signing in and signed in: in all, the local share, per
  // remote address, and the sign-in deadline of a caller that must sign in.
  AdmissionLimits admission = kWebSocketAdmission;
  // Bounds of what channel subscriptions may create and save.
  std::size_t max_requests_per_channel = 32;
  std::size_t max_channels = 32;
  std::size_t max_channel_file_bytes = 256 * 1024;
  // Pause after each message before the client's next one is read.
  std::chrono::steady_clock::duration message_pause = std::chrono::seconds(1);
  // How often a streamed file reply looks for new chunks.
  std::chrono::steady_clock::duration file_poll = std::chrono::seconds(2);
  // The setting "disabledExternalLogin"; read at every connection.
  std::function<bool()> disabled_external_login;
  // The unit's own web origins (the web front's actual port, the API and
  // WebSocket ports): only a page from there has its "token" cookie admit a
  // connection; a page of any other site must sign in whatever its address.
  // Unset: the WebSocket server's own port and the front's usual 80/443.
  std::function<OwnWebOrigins()> own_origins;
};

class TamsaSocket : public ChannelBroker {
 public:
  static constexpr const char* kFullReason = "Server is full";

  // `workers` nullptr: requests run on the loop itself. `tokens` nullptr:
  // the process token store.
  TamsaSocket(InterpretInterface& manager, WsChannelStore store = {}, WsClientSettings settings = {},
              WorkerPool* workers = nullptr, TokenManager* tokens = nullptr,
              std::shared_ptr<Clock> clock = nullptr);
  ~TamsaSocket() override;

  std::size_t connectedClientsCount() const;
  // Connections past the limit test that have not signed in yet.
  std::size_t signingInCount() const { return signingIn_.load(); }
  // Connections still signing in that were closed to make room for newer ones.
  std::size_t evictedCount() const { return door_->evictions(); }
  std::set<WsConnectionPtr> clients() const;
  std::shared_ptr<WsChannelClients> channelClients() const { return wsSender.channelClients(); }
  void channelClients(std::shared_ptr<WsChannelClients> value) { wsSender.channelClients(std::move(value)); }

  bool subscribe(const std::string& channel, const WsConnectionPtr& client);
  void unsubsribeAll(const WsConnectionPtr& client);
  void onClientDisconnect(const WsConnectionPtr& client);

  // One message of an admitted client; failures go to the caller.
  boost::asio::awaitable<void> handleMessage(WsMessage messageBytes, WsConnectionPtr websocket, std::string clientIp);
  // The whole life of one accepted connection; catches its own failures.
  boost::asio::awaitable<void> websocket_handler(WsConnectionPtr websocket);

  // Throws std::out_of_range when the channel has no subscriber set or no
  // saved configuration.
  void deleteChannel(const std::string& channelToDelete) override;
  // Also saves the configuration (without credentials) and makes sure the
  // channel has a subscriber set.
  void parseChannelConfig(const Json& cfg, const std::string& channel = "main") override;
  // Every saved channel; a malformed one is logged and skipped.
  void restore_channels();

  // From any thread: queue a message to a channel / to every subscriber.
  void sendToChannel(std::string message, std::string channel = "main");
  boost::asio::awaitable<void> sendToChannelAsync(std::string message, std::string channel = "main");
  // A JSON object or a text; throws std::invalid_argument for anything else.
  void sendAll(const Json& msg);
  void reload_ui();
  // The "tokenInvalid" notice to every subscriber, then the connections
  // whose sign-in token no longer holds are closed.
  void send_token_invalid();
  void close_revoked_connections();

  // Whether `cfg` under `channel` stays within the channel bounds: the
  // refusal text, or nothing.
  std::optional<std::string> check_channel_bounds(const Json& cfg, const std::string& channel);
  // The subscription's requests, judged with the subscriber's rights: the
  // first refusal text, or nothing when every request may run.
  std::optional<std::string> check_channel_requests(const Json& cfg, const std::optional<std::string>& clientIp,
                                                    bool hasValidToken, CallerSite site = CallerSite::noOrigin);
  // A subscription of `client` to `channel` (both subscription paths): judged
  // with the client's rights, then the channel configured and saved and the
  // client moved to it. The refusal text, or nothing when applied. Throws
  // when the configuration is malformed. Safe from any thread.
  std::optional<std::string> apply_subscription(const Json& cfg, const std::string& channel,
                                                const WsConnectionPtr& client, const std::optional<std::string>& clientIp);
  // The connection a WebSocket request came over, for WebSocket-only actions.
  static WsConnectionPtr connection_of(const ActionArgs& args) {
    return std::static_pointer_cast<WsConnection>(args.websocket);
  }
  // Whether the connection signed in with a token that still holds.
  bool connection_has_token(const WsConnection& connection);

  // The first message every admitted client gets. Default: the reply of
  // "checkUpdate" through the dispatcher, when the table has it.
  using Greeting = std::function<std::string(const std::string& clientIp)>;
  void setGreeting(Greeting greeting) { greeting_ = std::move(greeting); }

  // "Extract a named value from a Cookie header string."
  static std::string _extract_cookie(const std::string& cookie_header, const std::string& name);
  // Whose page opens `websocket` (its Origin and Sec-Fetch-Site); a page of
  // another site is logged once.
  CallerSite judge_opening_site(const WsConnection& websocket) const;

  WebsocketSend wsSender;

 private:
  AccessVerdict check_request_access(const Json& command, const std::optional<std::string>& clientIp,
                                     bool hasValidToken, CallerSite site);
  boost::asio::awaitable<bool> sign_in(const WsConnectionPtr& websocket, const std::string& clientIp);
  boost::asio::awaitable<void> stream_file(Request& request, const WsConnectionPtr& websocket);
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> blocking(F work);
  // `work` (reading `message`, judging it) inline when the message is
  // short, else on a worker, so the loop keeps serving others' pushes.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> off_loop_if_long(const WsMessage& message, F work);
  bool disabled_external_login() const;

  WsChannelStore store_;
  WsClientSettings settings_;
  WorkerPool* workers_;
  TokenManager* tokens_;
  Greeting greeting_;
  // Admitted clients. A leaf.
  mutable Mutex clientsMutex_;
  std::set<WsConnectionPtr> clients_ QUILLON_GUARDED_BY(clientsMutex_);
  std::atomic<std::size_t> signingIn_{0};
  // Who gets in when the server is full (signing in and admitted).
  std::shared_ptr<DoorAdmission> door_;
};

}  // namespace quillon
