#include "links/TlsConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillon {

namespace {

void set_io_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One non-blocking connect waited for with poll; the socket is blocking again after.
int connect_one(const addrinfo& ai, std::chrono::milliseconds timeout) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) throw LinkSocketError(errno, "socket");
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) {
      err = ETIMEDOUT;
    } else if (rc < 0) {
      err = errno;
    } else {
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
  }
  if (err != 0) {
    ::close(fd);
    throw LinkSocketError(err, "connect");
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// A write to a connection the peer has closed raises SIGPIPE, which would
// end the process: block it on this thread for the call and swallow it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// OpenSSL 3 reports a peer that ends the TCP connection without a TLS close
// notification as an error; for a reader it is the end of the data all the same.
bool closed_without_notice(int kind) {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
  if (kind == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return true;
  }
#else
  (void)kind;
#endif
  return false;
}

bool is_ip_address(const std::string& host) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

std::string tls_error_text(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The time-out lives on the socket itself.
TlsConnection::TlsConnection(int fd, std::chrono::milliseconds io_timeout) : fd_(fd) {
  set_io_timeout(fd, io_timeout);
}

TlsConnection::~TlsConnection() { close(); }

std::unique_ptr<TlsConnection> TlsConnection::connect_tcp(const std::string& host, int port,
                                                          std::chrono::milliseconds connect_timeout,
                                                          std::chrono::milliseconds io_timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error(std::string("name resolution failed: ") + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    try {
      return std::make_unique<TlsConnection>(connect_one(*ai, connect_timeout), io_timeout);
    } catch (const LinkSocketError& e) {
      last_error = e.code().value();
    }
  }
  throw LinkSocketError(last_error, "connect to " + host + ":" + service);
}

void TlsConnection::handshake(SSL_CTX* context, const std::string& server_name) {
  ssl_ = SSL_new(context);
  if (!ssl_) throw TlsError(tls_error_text("cannot create the TLS state"));
  SSL_set_fd(ssl_, fd());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (is_ip_address(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
  }
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  SigpipeGuard no_sigpipe;
  errno = 0;
  int rc = SSL_connect(ssl_);
  if (rc != 1) {
    const int saved_errno = errno;
    const int kind = SSL_get_error(ssl_, rc);
    long verify = SSL_get_verify_result(ssl_);
    std::string fallback = "handshake failed";
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE || saved_errno == EAGAIN) {
      fallback += ": the server did not answer in time";
    } else if (kind == SSL_ERROR_SYSCALL) {
      fallback += saved_errno ? ": " + std::string(std::generic_category().message(saved_errno)) : ": the server closed the connection";
    }
    std::string text = tls_error_text(fallback);
    if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    throw TlsError(text);
  }
}

int TlsConnection::fd() const {
  std::lock_guard lock(fd_mutex_);
  return fd_;
}

void TlsConnection::fail(int ssl_result, const char* operation) {
  const int saved_errno = errno;
  const int kind = SSL_get_error(ssl_, ssl_result);
  if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    throw LinkTimeout(std::string("the ") + operation + " timed out");
  }
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
      throw LinkTimeout(std::string("the ") + operation + " timed out");
    }
    if (saved_errno != 0) throw LinkSocketError(saved_errno, operation);
    throw LinkSocketError(ECONNRESET, std::string(operation) + ": connection closed without notice");
  }
  throw TlsError(tls_error_text(std::string(operation) + " failed"));
}

std::string TlsConnection::read_some(std::size_t max, std::chrono::milliseconds timeout) {
  if (!ssl_) throw LinkSocketError(ENOTCONN, "read");
  SigpipeGuard no_sigpipe;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out(max, '\0');
  for (;;) {
    if (SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd(), POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (rc == 0) throw LinkTimeout("the read timed out");
      if (rc < 0 && errno != EINTR) throw LinkSocketError(errno, "read");
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, out.data(), static_cast<int>(max));
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    const int kind = SSL_get_error(ssl_, n);
    if (kind == SSL_ERROR_ZERO_RETURN) return {};
    if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return {};  // closed without notice
    if (closed_without_notice(kind)) return {};
    // A record that is not application data (a ticket) needs another read.
    if (kind == SSL_ERROR_WANT_READ && std::chrono::steady_clock::now() < deadline) continue;
    fail(n, "read");
  }
}

void TlsConnection::send_all(std::string_view bytes) {
  if (!ssl_) throw LinkSocketError(ENOTCONN, "send");
  SigpipeGuard no_sigpipe;
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    std::size_t written = 0;
    int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written);
    if (rc != 1) fail(rc, "send");
    bytes.remove_prefix(written);
  }
}

void TlsConnection::shutdown() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TlsConnection::close() {
  SigpipeGuard no_sigpipe;
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quillon
