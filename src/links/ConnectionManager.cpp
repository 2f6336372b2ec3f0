#include "links/ConnectionManager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <thread>

#include "core/HostHelpers.h"
#include "core/Numbers.h"

namespace quillon {

std::string seconds_text(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000);
  return double_text(static_cast<double>(delay.count()) / 1000.0);
}

std::shared_ptr<ConnectionManager> ConnectionManager::create(Callback connection_success, ReconnectSettings settings) {
  return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(connection_success), std::move(settings)));
}

ConnectionManager::ConnectionManager(Callback connection_success, ReconnectSettings settings)
    : connection_success_(std::move(connection_success)),
      settings_(std::move(settings)),
      delay_(settings_.reconnect_delay),
      random_(std::random_device{}()) {}

ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::start_connection() {
  if (started_.exchange(true)) return;
  std::thread([self = shared_from_this()] { self->_connection_loop(); }).detach();
}

void ConnectionManager::close_connection() {
  running_.store(false);
  std::shared_ptr<TlsConnection> current;
  {
    std::lock_guard lock(mutex_);
    current = sock_;
  }
  wake_.notify_all();
  if (current) current->shutdown();
}

std::shared_ptr<TlsConnection> ConnectionManager::sock() const {
  std::lock_guard lock(mutex_);
  return sock_;
}

std::chrono::milliseconds ConnectionManager::reconnect_delay() const {
  std::lock_guard lock(mutex_);
  return delay_;
}

bool ConnectionManager::wait_until_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!started_.load()) return true;
  return wake_.wait_for(lock, limit, [this] { return ended_; });
}

SSL_CTX* ConnectionManager::new_context() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) throw TlsError(tls_error_text("cannot create a TLS context"));
  if (settings_.default_trust) SSL_CTX_set_default_verify_paths(context);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return context;
}

bool ConnectionManager::_establish_connection() {
  std::unique_ptr<TlsConnection> plain;
  try {
    plain = TlsConnection::connect_tcp(settings_.host, settings_.port, settings_.connect_timeout, settings_.io_timeout);
    log().info("general", "Basic socket connection established successfully");
  } catch (const std::exception& e) {
    log().error("Failed to establish connection: " + std::string(e.what()));
    return false;
  }
  std::shared_ptr<TlsConnection> connection(std::move(plain));
  {
    std::lock_guard lock(mutex_);
    sock_ = connection;
  }
  // A close that came during the connect finds the connection now.
  if (!running()) connection->shutdown();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(nullptr, SSL_CTX_free);
  try {
    log().info("general", "Using SSL/TLS for production Nerida");
    context.reset(new_context());
    const std::filesystem::path ca = settings_.ca_file.empty() ? getAssetsPath() / "stationsCA.crt" : settings_.ca_file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(ca, ec)) throw std::runtime_error("CA file not found: " + ca.string());
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(context.get(), ca.c_str(), nullptr) != 1) {
      throw TlsError(tls_error_text("unusable CA file " + ca.string()));
    }
    connection->handshake(context.get(), settings_.host);
  } catch (const TlsError& e) {
    log().warning("SSL connection failed: " + std::string(e.what()) + ".");
    connection->close();
    std::lock_guard lock(mutex_);
    sock_.reset();
    return false;
  } catch (const std::exception& e) {
    log().warning("Unexpected error during SSL setup: " + std::string(e.what()) + ".");
    connection->close();
    std::lock_guard lock(mutex_);
    sock_.reset();
    return false;
  }
  isConnected_.store(true);
  return true;
}

bool ConnectionManager::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  std::uniform_real_distribution<double> spread(1.0 - settings_.jitter, 1.0 + settings_.jitter);
  auto stretched = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(delay.count()) * spread(random_)));
  if (stretched < settings_.min_delay) stretched = settings_.min_delay;
  return !wake_.wait_for(lock, stretched, [this] { return !running(); });
}

void ConnectionManager::back_off(const char* announcement) {
  const auto delay = reconnect_delay();
  log().warning(announcement + seconds_text(delay) + " seconds...");
  wait(delay);
  std::lock_guard lock(mutex_);
  delay_ = std::min(delay_ * 2, settings_.max_reconnect_delay);
}

void ConnectionManager::_connection_loop() {
  while (running()) {
    bool connected = false;
    try {
      connected = _establish_connection();
    } catch (const std::exception& e) {
      log().error("Failed to establish connection: " + std::string(e.what()));
    }
    if (!connected) {
      back_off("Connection failed, retrying in ");
      continue;
    }
    const auto began = std::chrono::steady_clock::now();
    if (connection_success_) {
      try {
        connection_success_(*this);
      } catch (const std::exception& e) {
        log().error("Error in connection handler: " + std::string(e.what()));
      } catch (...) {
        log().error("Error in connection handler: unknown error");
      }
    }
    isConnected_.store(false);
    std::shared_ptr<TlsConnection> finished;
    {
      std::lock_guard lock(mutex_);
      finished.swap(sock_);
    }
    if (finished) finished->close();
    if (!running()) break;
    if (std::chrono::steady_clock::now() - began >= settings_.stable_after) {
      {
        std::lock_guard lock(mutex_);
        delay_ = settings_.delay_after_connection;
      }
      wait(settings_.min_delay);
    } else {
      back_off("Connection ended soon after it was made, retrying in ");
    }
  }
  // The thread is detached: free its OpenSSL state now, before anyone is told it
  // ended, not at thread exit, which can come after the process's own end.
  OPENSSL_thread_stop();
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
}

}  // namespace quillon
