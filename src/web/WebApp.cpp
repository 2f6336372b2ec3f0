#include "web/WebApp.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <set>
#include <iostream>
#include <vector>

#include "UserInterface/AsioSteps.h"
#include "UserInterface/DoorAdmission.h"
#include "UserInterface/ListeningSocket.h"
#include "UserInterface/MemoryBudget.h"
#include "UserInterface/TokenManager.h"
#include "core/HostHelpers.h"
#include "core/Logger.h"
#include "core/ThreadPriority.h"
#include "web/ApiForwarder.h"
#include "web/WebRoutes.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// What the listener and every connection thread share; lives as long as
// the last of them.
struct WebApp::Shared {
  Shared(WebAppSettings s, WebFrontServices& services, const std::atomic<bool>& ready)
      : routes(std::move(s), services, ready),
        door(std::make_shared<DoorAdmission>(routes.settings().admission, "Web front")),
        memory(std::make_shared<MemoryBudget>(routes.settings().memory.budgetBytes, "Web front")) {}

  WebRoutes routes;
  // Who gets in when the front is full; taken before `mutex` (its close
  // functions cancel through it), never under it.
  const std::shared_ptr<DoorAdmission> door;
  // The bytes every connection holds for its request and reply, in sum.
  const std::shared_ptr<MemoryBudget> memory;

  // A leaf: threads are joined and connections cancelled after it is let go,
  // or only posted to under it.
  Mutex mutex;
  // A connection's thread takes itself out as it ends, unless the front is
  // being destroyed: then the destructor holds them all and joins them.
  std::map<std::uint64_t, std::thread> threads QUILLON_GUARDED_BY(mutex);
  std::map<std::uint64_t, std::function<void()>> cancels QUILLON_GUARDED_BY(mutex);
  // Closed to make room before their thread registered a cancel.
  std::set<std::uint64_t> evicted QUILLON_GUARDED_BY(mutex);
  std::uint64_t next_id QUILLON_GUARDED_BY(mutex) = 1;
  bool destroying QUILLON_GUARDED_BY(mutex) = false;

  // The door's close function: under the door's lock, so it only posts.
  void evict(std::uint64_t id) {
    MutexLock lock(mutex);
    auto it = cancels.find(id);
    if (it != cancels.end()) {
      it->second();
    } else {
      evicted.insert(id);
    }
  }

  std::size_t connection_threads() {
    MutexLock lock(mutex);
    return threads.size();
  }
};

namespace {

template <class Stream>
class Connection {
 public:
  // The first request must be read whole by `firstReadBy`; `ticket` is
  // finished while a request is handled.
  Connection(Stream& stream, asio::io_context& ioc, WebRoutes& routes, std::string peer, bool tls,
             const std::atomic<bool>& closing, DoorAdmission::Ticket& ticket,
             std::chrono::steady_clock::time_point firstReadBy, std::shared_ptr<MemoryBudget> memory)
      : stream_(stream),
        ioc_(ioc),
        routes_(routes),
        peer_(std::move(peer)),
        tls_(tls),
        closing_(closing),
        ticket_(ticket),
        firstReadBy_(firstReadBy),
        memory_(std::move(memory)) {}

  void serve() {
    const WebAppSettings& s = routes_.settings();
    bool first = true;
    beast::flat_buffer buffer;
    while (!closing_.load()) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(s.maxBodyBytes);
      parser.header_limit(static_cast<std::uint32_t>(s.maxHeaderBytes));
      // A keep-alive connection may stay quiet for the idle deadline only,
      // and may be closed for a newcomer while it waits.
      if (first) {
        lowest().expires_at(firstReadBy_);
      } else {
        lowest().expires_after(s.idleDeadline);
        ticket_.unfinished();
      }
      first = false;
      error_code ec =
          run_step(ioc_, [&](auto handler) { http::async_read_header(stream_, buffer, parser, handler); });
      if (!ec && !memory_.grow(buffer.capacity() + body_bytes_to_come(parser), s.memory.roomWait)) {
        answer_no_room();
        return;
      }
      if (!ec) ec = run_step(ioc_, [&](auto handler) { http::async_read(stream_, buffer, parser, handler); });
      if (ec) {
        answer_read_failure(ec);
        return;
      }
      ticket_.finished();
      auto& req = parser.get();
      // The forward parses the body (its checks), and its answer is read whole.
      WebReply reply = closing_.load() ? unavailable_reply()
                       : !memory_.grow(parsed_json_bytes_bound(req.body()), s.memory.roomWait)
                           ? no_room_reply()
                           : routes_.handle(req, peer_, tls_);
      if (!reply.stream && !memory_.grow(reply.body.size(), s.memory.roomWait)) reply = no_room_reply();
      const bool keep = req.keep_alive() && !closing_.load() && !reply.close;
      const bool written = write(reply, req.version(), keep, req.method() == http::verb::head);
      memory_.release();
      if (!written || !keep) return;
    }
  }

  void close() {
    error_code ignored;
    lowest().expires_after(std::chrono::seconds(2));
    if (resetOnClose_) {
      // A reset, no orderly end: the browser sees the download fail.
      lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
      lowest().socket().close(ignored);
      return;
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      run_step(ioc_, [&](auto handler) { stream_.async_shutdown(handler); });
    }
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // The body still to read, as its Content-Length gives it (the bound when
  // chunked: its length is known only at the end).
  std::size_t body_bytes_to_come(const http::request_parser<http::string_body>& parser) const {
    const auto length = parser.content_length();
    const std::size_t bound = routes_.settings().maxBodyBytes;
    return length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, bound)) : bound;
  }

  // The front's memory is held by others for longer than the room wait.
  WebReply no_room_reply() {
    // Counted by the door, not the caller: a crowd of addresses is one event.
    logger().repeatable_error("the web front", "No memory left",
                              "Web front: no memory left for a request from " + peer_ + " (budget " +
                                  std::to_string(routes_.settings().memory.budgetBytes) + " bytes)");
    memory_.release();
    WebReply reply;
    reply.status = 503;
    reply.contentType = "text/plain";
    reply.body = "Server busy: no memory left for this request, try again shortly";
    reply.close = true;
    return reply;
  }
  void answer_no_room() {
    WebReply reply = no_room_reply();
    write(reply, 11, false, false);
  }

  // Writes what `sr` holds; each piece the socket takes renews the deadline,
  // so a browser that reads slowly is served and one that stops is dropped.
  template <class Serializer>
  error_code write_all(Serializer& sr) {
    error_code ec;
    while (!sr.is_done()) {
      lowest().expires_after(routes_.settings().writeDeadline);
      ec = run_step(ioc_, [&](auto handler) { http::async_write_some(stream_, sr, handler); });
      if (ec == http::error::need_buffer) return {};
      if (ec) return ec;
    }
    return ec;
  }

  template <class Body>
  void set_common(http::response<Body>& res, const WebReply& reply, unsigned version, bool keep) {
    res.version(version);
    res.result(static_cast<http::status>(reply.status));
    if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
    for (const auto& [name, value] : reply.headers) {
      if (beast::iequals(name, "Set-Cookie")) {
        res.insert(name, value);
      } else {
        res.set(name, value);
      }
    }
    add_security_headers(res);
    res.keep_alive(keep);
  }

  bool write(WebReply& reply, unsigned version, bool keep, bool head) {
    const WebAppSettings& s = routes_.settings();
    lowest().expires_after(s.writeDeadline);
    error_code ec;
    if (reply.stream) return write_stream(reply, version, keep, head);
    if (reply.file) {
      http::response<http::file_body> res;
      set_common(res, reply, version, keep);
      res.body().open(reply.file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        WebReply failed = internal_error_reply();
        return write(failed, version, false, head);
      }
      res.prepare_payload();
      if (head) {
        http::response_serializer<http::file_body> sr(res);
        ec = run_step(ioc_, [&](auto handler) { http::async_write_header(stream_, sr, handler); });
      } else {
        http::response_serializer<http::file_body> sr(res);
        ec = write_all(sr);
      }
    } else {
      http::response<http::string_body> res;
      set_common(res, reply, version, keep);
      res.body() = std::move(reply.body);
      res.prepare_payload();
      if (head) {
        http::response_serializer<http::string_body> sr(res);
        ec = run_step(ioc_, [&](auto handler) { http::async_write_header(stream_, sr, handler); });
      } else {
        http::response_serializer<http::string_body> sr(res);
        ec = write_all(sr);
      }
    }
    return !ec;
  }

  // The API server's file passed on piece by piece: with its length when it
  // gave one, else chunked (or to the close on HTTP/1.0). When the API's
  // reply breaks off, the browser's connection ends before the body does,
  // so the browser sees a cut download, never a complete one.
  bool write_stream(WebReply& reply, unsigned version, bool keep, bool head) {
    const WebAppSettings& s = routes_.settings();
    ForwardedReply& upstream = *reply.stream;
    http::response<http::buffer_body> res;
    set_common(res, reply, version, keep && (upstream.contentLength() || version >= 11));
    if (auto length = upstream.contentLength()) {
      res.content_length(*length);
    } else if (version >= 11) {
      res.chunked(true);
    }
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr(res);
    lowest().expires_after(s.writeDeadline);
    error_code ec = run_step(ioc_, [&](auto handler) { http::async_write_header(stream_, sr, handler); });
    if (ec) return false;
    if (head) return res.keep_alive();
    std::string piece;
    for (;;) {
      bool more = false;
      try {
        more = upstream.read_some(piece);
      } catch (const std::exception& e) {
        logger().error(std::string("Forwarded download broke off: ") + e.what());
        // Ended by the close alone, the body would look complete.
        if (!upstream.contentLength() && !res.chunked()) resetOnClose_ = true;
        return false;
      }
      res.body().data = more ? piece.data() : nullptr;
      res.body().size = more ? piece.size() : 0;
      res.body().more = more;
      // Only the piece in flight counts, not the file.
      const std::size_t heldBefore = memory_.bytes();
      if (!memory_.grow(piece.size(), s.memory.roomWait)) {
        logger().error("Forwarded download broke off: no memory left at the web front for its next piece");
        if (!upstream.contentLength() && !res.chunked()) resetOnClose_ = true;
        return false;
      }
      ec = write_all(sr);
      memory_.shrink_to(heldBefore);
      if (ec) return false;
      if (!more) return res.keep_alive();
    }
  }

  void answer_read_failure(error_code ec) {
    WebReply reply;
    reply.close = true;
    if (ec == http::error::body_limit) {
      reply.status = 413;
      reply.body = "Request body too large";
    } else if (ec == http::error::header_limit) {
      reply.status = 431;
      reply.body = "Request header too large";
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
               ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
      return;  // the client went quiet or away
    } else {
      reply.status = 400;
      reply.body = "Bad Request";
    }
    write(reply, 11, false, false);
  }

  Stream& stream_;
  asio::io_context& ioc_;
  WebRoutes& routes_;
  std::string peer_;
  bool tls_;
  const std::atomic<bool>& closing_;
  DoorAdmission::Ticket& ticket_;
  const std::chrono::steady_clock::time_point firstReadBy_;
  // This connection's share of the front's memory: a request and its reply.
  MemoryBudget::Reservation memory_;
  bool resetOnClose_ = false;  // a forwarded file without framing broke off
};

std::string peer_text(const tcp::socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace

struct WebApp::Listener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<ssl::context> tls;
  std::thread thread;
  int port = 0;
  // Set when this server stops: its connections end after their reply.
  std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
};

namespace {

void serve_connection(std::shared_ptr<WebApp::Shared> shared, std::uint64_t id,
                      std::shared_ptr<asio::io_context> ioc, tcp::socket socket, std::shared_ptr<ssl::context> tls,
                      std::shared_ptr<std::atomic<bool>> closing, DoorAdmission::Ticket ticket);

}  // namespace

WebApp::WebApp(WebAppSettings settings, WebFrontServices& services)
    : shared_(std::make_shared<Shared>(std::move(settings), services, manager_initialized_)) {}

WebApp::~WebApp() {
  stop();
  std::vector<std::thread> all;
  {
    MutexLock lock(shared_->mutex);
    shared_->destroying = true;
    for (auto& [id, cancel] : shared_->cancels) cancel();
    for (auto& [id, thread] : shared_->threads) all.push_back(std::move(thread));
    shared_->threads.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

namespace {

void accept_next(WebApp::Shared& shared, const std::shared_ptr<WebApp::Shared>& keep, tcp::acceptor& acceptor,
                 std::shared_ptr<ssl::context> tls, std::shared_ptr<std::atomic<bool>> closing) {
  // Each connection has a loop of its own, driven by its thread.
  auto connIoc = std::make_shared<asio::io_context>();
  acceptor.async_accept(*connIoc, [&shared, keep, &acceptor, tls, closing, connIoc](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      const std::string peer = peer_text(socket);
      std::uint64_t id = 0;
      {
        MutexLock lock(shared.mutex);
        id = shared.next_id++;
      }
      auto ticket = DoorAdmission::admit(shared.door, peer, [&shared, id] { shared.evict(id); });
      // The new thread cannot take itself out before it is stored: it needs this lock.
      MutexLock lock(shared.mutex);
      if (!ticket) {
        // Full of requests in progress: refused at once, everyone else is served as before.
        error_code ignored;
        socket.close(ignored);
      } else {
        shared.threads.emplace(id, std::thread(serve_connection, keep, id, connIoc, std::move(socket), tls, closing,
                                               std::move(*ticket)));
      }
    }
    accept_next(shared, keep, acceptor, tls, closing);
  });
}

void serve_connection(std::shared_ptr<WebApp::Shared> shared, std::uint64_t id,
                      std::shared_ptr<asio::io_context> loop, tcp::socket socket, std::shared_ptr<ssl::context> tls,
                      std::shared_ptr<std::atomic<bool>> closing, DoorAdmission::Ticket ticket) {
  const auto firstReadBy = std::chrono::steady_clock::now() + shared->routes.settings().admission.unfinishedDeadline;
  // Pages take what the channel timers and workers leave of the cores.
  run_this_thread_below_others(kRequestThreadNiceSteps);
  try {
    const std::string peer = peer_text(socket);
    asio::io_context& ioc = *loop;
    beast::tcp_stream plain(std::move(socket));
    {
      MutexLock lock(shared->mutex);
      beast::tcp_stream* target = &plain;
      shared->cancels[id] = [loop, target] { asio::post(*loop, [target] { target->cancel(); }); };
      if (shared->destroying || shared->evicted.erase(id) > 0) asio::post(ioc, [target] { target->cancel(); });
    }
    if (tls) {
      beast::ssl_stream<beast::tcp_stream&> secure(plain, *tls);
      plain.expires_at(firstReadBy);
      error_code ec = run_step(ioc, [&](auto handler) { secure.async_handshake(ssl::stream_base::server, handler); });
      if (!ec) {
        Connection<beast::ssl_stream<beast::tcp_stream&>> c(secure, ioc, shared->routes, peer, true, *closing, ticket,
                                                            firstReadBy, shared->memory);
        c.serve();
        c.close();
      }
    } else {
      Connection<beast::tcp_stream> c(plain, ioc, shared->routes, peer, false, *closing, ticket, firstReadBy,
                                      shared->memory);
      c.serve();
      c.close();
    }
  } catch (const std::exception& e) {
    logger().error("Web front connection error:", e.what());
  } catch (...) {
    logger().error("Web front connection error");
  }
  ticket.release();  // no eviction reaches the connection after this
  MutexLock lock(shared->mutex);
  shared->cancels.erase(id);
  shared->evicted.erase(id);
  if (shared->destroying) return;  // the destructor joins this thread
  auto self = shared->threads.find(id);
  if (self != shared->threads.end()) {
    self->second.detach();
    shared->threads.erase(self);
  }
  // What is left, after the lock is let go, only ends this thread's own
  // objects; `shared` keeps the front's state alive until then.
}

}  // namespace

std::string WebApp::run() {
  MutexLock lock(run_mutex_);
  WebRoutes& routes = shared_->routes;
  const WebAppSettings& s = routes.settings();
  routes.begin_run();
  std::cout << "UI start" << std::endl;

  std::error_code fe;
  const bool tls = std::filesystem::exists(s.certFile, fe) && std::filesystem::exists(s.keyFile, fe);
  const int defaultPort = tls ? 443 : 80;
  const std::string scheme = tls ? "https://" : "http://";
  const std::string host = routes.serial() != "UNKNOWN" ? s.unitHostName : "localhost";
  auto choose = s.choosePort ? s.choosePort : [](int p) { return get_available_port(p); };
  int port = choose(s.firstPort.value_or(defaultPort));

  auto listener = std::make_unique<Listener>();
  if (tls) {
    listener->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    listener->tls->use_certificate_chain_file(s.certFile.string());
    listener->tls->use_private_key_file(s.keyFile.string(), ssl::context::pem);
  }
  auto open_on = [&](int p) {
    if (listener->acceptor.is_open()) listener->acceptor.close();
    const tcp::endpoint endpoint(asio::ip::make_address("0.0.0.0"), static_cast<unsigned short>(p));
    open_and_bind(listener->acceptor, endpoint, s.bind);
  };
  try {
    open_on(port);
  } catch (const boost::system::system_error& e) {
    // Ports below 1024 are refused to an ordinary user: a desktop install
    // takes the first free port from 3000 instead.
    if (e.code() != asio::error::access_denied) throw;
    const int fallback = choose(3000);
    logger().warning("Web front: port " + std::to_string(port) + " refused (" + e.code().message() + "), using " +
                     std::to_string(fallback) + " instead");
    port = fallback;
    open_on(port);
  }
  listener->acceptor.listen(asio::socket_base::max_listen_connections);
  // Port 0 (tests) lets the system choose.
  if (port == 0) port = listener->acceptor.local_endpoint().port();
  listener->port = port;

  std::string address = scheme + host;
  if (port != defaultPort) address += ":" + std::to_string(port);
  const std::string report = std::string(tls ? "Starting UI with SSL on port: " : "Starting UI without SSL on port: ") +
                             std::to_string(port);
  std::cout << report << std::endl;
  logger().info("general", report);

  if (listener_) {
    // A second run replaces the running server.
    std::unique_ptr<Listener> old = std::move(listener_);
    old->closing->store(true);
    asio::post(old->ioc, [raw = old.get()] {
      error_code ignored;
      raw->acceptor.close(ignored);
    });
    if (old->thread.joinable()) old->thread.join();
  }
  routes.set_tls(tls);
  routes.set_port(port);
  listener->thread = std::thread([raw = listener.get(), shared = shared_, closing = listener->closing] {
    // Admits at the pace its connections are served at, not faster.
    run_this_thread_below_others(kRequestThreadNiceSteps);
    accept_next(*shared, shared, raw->acceptor, raw->tls, closing);
    while (true) {
      try {
        raw->ioc.run();
        break;
      } catch (const std::exception& e) {
        logger().error("Web front listener error:", e.what());
      }
    }
    closing->store(true);
  });
  listener_ = std::move(listener);
  return address;
}

void WebApp::stop() {
  std::cout << "Stopping the web server" << std::endl;
  std::unique_ptr<Listener> old;
  {
    MutexLock lock(run_mutex_);
    old = std::move(listener_);
  }
  if (!old) return;
  old->closing->store(true);
  asio::post(old->ioc, [raw = old.get()] {
    error_code ignored;
    raw->acceptor.close(ignored);
  });
  if (old->thread.joinable()) old->thread.join();
}

void WebApp::set_manager_initialized() {
  logger().info("general", "Setting manager initialized");
  manager_initialized_.store(true);
}

std::optional<int> WebApp::port() const {
  MutexLock lock(run_mutex_);
  if (!listener_) return std::nullopt;
  return listener_->port;
}

std::size_t WebApp::connection_threads() const { return shared_->connection_threads(); }

bool WebApp::usesTls() const {
  MutexLock lock(run_mutex_);
  return listener_ && listener_->tls;
}

}  // namespace quillon
