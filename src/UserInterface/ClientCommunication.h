#pragma once
// The HTTP API server: one POST per connection carries one request
// envelope (a JSON body or the form field "payload"), answered over
// HTTP/1.0 with the JSON reply or a streamed file, then closed. TLS when
// both certificate files exist. Each connection has a thread of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillon {

class InterpretInterface;

// Bodies above this are refused (413) and the connection closed.
inline constexpr std::size_t kMaxRequestBodyBytes = 4 * 1024 * 1024;

struct HttpServerOptions {
  std::string bindAddress = "0.0.0.0";
  std::filesystem::path certFile = "certificates/cert.pem";
  std::filesystem::path keyFile = "certificates/key.pem";
  std::size_t maxBodyBytes = kMaxRequestBodyBytes;
  std::size_t maxHeaderBytes = 64 * 1024;
  // The whole request (TLS handshake, head and body) must arrive within this.
  std::chrono::milliseconds readDeadline{30000};
  // Each write must finish within this (a client that stops reading).
  std::chrono::milliseconds writeDeadline{60000};
  // A streamed file with no chunk waiting is looked at again after this.
  std::chrono::milliseconds fileLookInterval{2000};
};

class ClientCommunication {
 public:
  // Answers the port for `restart` (the first free one from the setting
  // "tcpPort"); may throw, which leaves the server stopped.
  using PortChooser = std::function<int()>;

  ClientCommunication(int port, InterpretInterface& interepretInterface, HttpServerOptions options = {},
                      PortChooser choosePort = {});
  // Stops listening and ends the connections still open.
  ~ClientCommunication();
  ClientCommunication(const ClientCommunication&) = delete;
  ClientCommunication& operator=(const ClientCommunication&) = delete;

  // start() with the constructor's port.
  void initialize();
  // Binds and serves on a thread of its own; does nothing while serving.
  // A port of 0 keeps the current one. A failed bind or TLS set-up is
  // logged and leaves the server stopped (a later start tries again).
  void start(int port = 0);
  // Ends the serve loop and frees the port; open connections run to their end.
  void stop();
  // stop, choose the port, start. Listener of RESTART_TCP.
  void restart();

  int port() const;
  bool serving() const;
  bool usesTls() const;
  std::size_t activeConnections() const;
  std::size_t peakConnections() const;

  struct Shared;

 private:
  struct Listener;
  void stopLocked();

  mutable std::mutex mutex_;
  std::atomic<int> port_;
  PortChooser choosePort_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Listener> listener_;
};

// The caller's address: the peer, or on a loopback peer the address that
// "X-Forwarded-For" (else "X-Real-IP") names, when it holds exactly one
// valid IP address.
std::string forwarded_client_address(const std::string& peer, const std::string& forwardedFor,
                                     const std::string& realIp);

// URL-encoded form decoding: the first non-empty value of `field`.
std::optional<std::string> form_field(const std::string& body, const std::string& field);

bool is_valid_utf8(const std::string& text);

}  // namespace quillon
