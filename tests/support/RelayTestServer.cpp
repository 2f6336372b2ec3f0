#include "support/RelayTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quillon::test {

RelaySession::RelaySession(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

RelaySession::~RelaySession() { close(); }

void RelaySession::close() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void RelaySession::drop_without_notice() {
  if (ssl_) {
    SSL_free(ssl_);  // frees without sending anything
    ssl_ = nullptr;
  }
  close();
}

void RelaySession::send(const std::string& bytes) {
  std::size_t written = 0;
  if (!ssl_ || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size()) {
    throw std::runtime_error("relay test server: send failed");
  }
}

std::optional<std::string> RelaySession::read_some(std::chrono::milliseconds limit) {
  if (!ssl_) return std::string();
  if (SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  }
  char buf[65536];
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) return std::nullopt;
  return std::string();
}

std::string RelaySession::read_while(const std::function<bool(const std::string&)>& wanting,
                                    std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (wanting(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto part = read_some(left);
    if (!part) continue;
    if (part->empty()) break;
    out += *part;
  }
  return out;
}

std::string RelaySession::read_exactly(std::size_t n, std::chrono::milliseconds limit) {
  return read_while([n](const std::string& got) { return got.size() < n; }, limit);
}

std::string RelaySession::read_until(const std::string& tail, std::chrono::milliseconds limit) {
  return read_while(
      [&tail](const std::string& got) {
        return got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0;
      },
      limit);
}

bool RelaySession::peer_closed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto part = read_some(left);
    if (part && part->empty()) return true;
  }
  return false;
}

RelayTestServer::RelayTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                                 const NetNamespace* where)
    : where_(where) {
  // The server writes to links that the gateway may have closed.
  ::signal(SIGPIPE, SIG_IGN);
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_ || SSL_CTX_use_certificate_chain_file(context_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("relay test server: cannot load the certificate");
  }
  listen_on(0);
  thread_ = std::thread([this] { accept_loop(); });
}

RelayTestServer::~RelayTestServer() {
  stopping_.store(true);
  thread_.join();
  std::lock_guard lock(mutex_);
  if (listener_ >= 0) ::close(listener_);
  for (int fd : stalled_) ::close(fd);
  sessions_.clear();
  SSL_CTX_free(context_);
}

void RelayTestServer::listen_on(int port) {
  if (where_) {
    const int fd = where_->listen_tcp(port);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::lock_guard lock(mutex_);
    listener_ = fd;
    port_ = ntohs(addr.sin_port);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("relay test server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard lock(mutex_);
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
}

void RelayTestServer::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void RelayTestServer::refuse() {
  std::lock_guard lock(mutex_);
  // Shut down first: a close alone leaves it listening while the accept thread polls it.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void RelayTestServer::listen_again() { listen_on(port_); }

int RelayTestServer::accepted() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(accept_times_.size());
}

std::vector<std::chrono::steady_clock::time_point> RelayTestServer::accept_times() const {
  std::lock_guard lock(mutex_);
  return accept_times_;
}

std::unique_ptr<RelaySession> RelayTestServer::next_session(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return !sessions_.empty(); })) return nullptr;
  auto session = std::move(sessions_.front());
  sessions_.pop_front();
  return session;
}

void RelayTestServer::accept_loop() {
  while (!stopping_.load()) {
    int listener = -1;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::unique_lock lock(mutex_);
    if (listener_ != listener) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accept_times_.push_back(std::chrono::steady_clock::now());
    const Mode mode = mode_;
    lock.unlock();
    if (mode == Mode::DropAtOnce) {
      ::close(fd);
    } else if (mode == Mode::Stall) {
      std::lock_guard again(mutex_);
      stalled_.push_back(fd);
    } else {
      handle(fd);
    }
  }
}

void RelayTestServer::handle(int fd) {
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return;
  }
  auto session = std::make_unique<RelaySession>(fd, ssl);
  Mode mode;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
  }
  if (mode == Mode::DropAfterHandshake) return;  // the session closes here
  std::lock_guard lock(mutex_);
  sessions_.push_back(std::move(session));
  changed_.notify_all();
}

}  // namespace quillon::test
