#pragma once
// One TLS client connection over a connected TCP socket. Only the owning
// thread reads, writes and frees it; any other thread may call `shutdown`,
// which wakes a blocked read or write without touching the TLS state.
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "links/RelayErrors.h"

namespace quillon {

// What a relay request handler needs of its connection.
class RelayStream {
 public:
  virtual ~RelayStream() = default;
  // At most `max` bytes, waiting at most `timeout`; "" when the peer closed.
  // Throws LinkTimeout when nothing came in time, TlsError or LinkSocketError.
  virtual std::string read_some(std::size_t max, std::chrono::milliseconds timeout) = 0;
  // Every byte, or throws as read_some does.
  virtual void send_all(std::string_view bytes) = 0;
};

class TlsConnection : public RelayStream {
 public:
  // Takes ownership of `fd`, a connected TCP socket.
  TlsConnection(int fd, std::chrono::milliseconds io_timeout);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Connects over TCP to the first address of `host` that accepts, each
  // connect bounded by `connect_timeout`. Throws LinkSocketError or
  // std::runtime_error (name resolution).
  static std::unique_ptr<TlsConnection> connect_tcp(const std::string& host, int port,
                                                    std::chrono::milliseconds connect_timeout,
                                                    std::chrono::milliseconds io_timeout);

  // Client handshake with `server_name` (SNI and the certificate's name or
  // address check). Throws TlsError.
  void handshake(SSL_CTX* context, const std::string& server_name);

  std::string read_some(std::size_t max, std::chrono::milliseconds timeout) override;
  void send_all(std::string_view bytes) override;

  // Any thread, any number of times: ends every blocked and later read and write.
  void shutdown();
  // Owner thread only: frees the TLS state and closes the socket. Idempotent.
  void close();

 private:
  int fd() const;
  [[noreturn]] void fail(int ssl_result, const char* operation);

  std::chrono::milliseconds io_timeout_;
  SSL* ssl_ = nullptr;
  mutable std::mutex fd_mutex_;  // guards fd_ against a shutdown racing the close
  int fd_ = -1;
};

// The text of the TLS library's latest error, and clears its queue.
std::string tls_error_text(const std::string& fallback);

}  // namespace quillon
