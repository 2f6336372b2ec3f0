#include "UserInterface/ClientCommunication.h"

#include "UserInterface/ForwardFailures.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <map>
#include <thread>

#include "UserInterface/AsioSteps.h"
#include "UserInterface/DeadlineSocket.h"
#include "UserInterface/DoorAdmission.h"
#include "UserInterface/ForwardFailures.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/ListeningSocket.h"
#include "UserInterface/MemoryBudget.h"
#include "UserInterface/Request.h"
#include "UserInterface/RequestSettings.h"
#include "core/ReusedThreads.h"
#include "core/ThreadPriority.h"
#include "core/ThreadJoin.h"
#include "core/Trim.h"
#include "core/Utf8.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Blanks around a forwarded address: the header's own white space.
constexpr std::string_view kHeaderBlanks = " \t\r\n";

std::optional<std::string> single_address(const std::string& value) {
  std::string text = trim(value, kHeaderBlanks);
  if (text.empty()) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

bool is_loopback(const std::string& peer) {
  error_code ec;
  auto address = asio::ip::make_address(peer, ec);
  return !ec && address.is_loopback();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string peer_address(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// "<CRLF ending the previous chunk><size in hex>\r\n" of one chunk.
std::string chunk_size_line(const char* previousEnd, std::size_t size) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%zx\r\n", size);
  return previousEnd + std::string(hex);
}

std::string status_head(int status, const char* reason) {
  return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nServer: Quillon\r\nDate: " + http_date() +
         "\r\n";
}

// A reply of the server itself (errors, OPTIONS), then the connection ends.
std::string plain_reply(int status, const char* reason, const std::string& body) {
  std::string out = status_head(status, reason);
  if (!body.empty()) {
    out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n" + body;
  return out;
}

}  // namespace

std::string forwarded_client_address(const std::string& peer, const std::string& forwardedFor,
                                     const std::string& realIp) {
  if (!is_loopback(peer)) return peer;
  if (!trim(forwardedFor, kHeaderBlanks).empty()) {
    if (auto address = single_address(forwardedFor)) return *address;
    return peer;
  }
  if (!trim(realIp, kHeaderBlanks).empty()) {
    if (auto address = single_address(realIp)) return *address;
  }
  return peer;
}

std::optional<std::string> form_field(const std::string& body, const std::string& field) {
  std::string_view rest(body);
  while (true) {
    auto end = rest.find('&');
    std::string_view piece = rest.substr(0, end);
    auto equals = piece.find('=');
    if (equals != std::string_view::npos) {
      std::string key = form_decode(piece.substr(0, equals));
      std::string value = form_decode(piece.substr(equals + 1));
      if (key == field && !value.empty()) return value;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Json parse_post_body(const std::string& body) {
  if (!is_valid_utf8(body)) throw std::runtime_error("The request body is not valid UTF-8");
  try {
    return parse_json_text(body);
  } catch (const JsonReadError& jsonError) {
    auto payload = form_field(body, "payload");
    if (!payload) {
      // A body meant as JSON (over a bound, or malformed) keeps its reason in the line.
      auto first = body.find_first_not_of(" \t\r\n");
      bool meantAsJson = first != std::string::npos && (body[first] == '{' || body[first] == '[');
      if (meantAsJson)
        throw std::runtime_error(std::string("No payload received (the body is not valid JSON: ") +
                                 jsonError.what() + ")");
      throw std::runtime_error("No payload received");
    }
    try {
      return parse_json_text(*payload);
    } catch (const JsonReadError& e) {
      throw std::runtime_error(std::string("The payload is not valid JSON (") + e.what() + ")");
    }
  }
}

std::unique_ptr<Request> handle_post_body(InterpretInterface& dispatcher, const std::string& body,
                                          const std::string& caller, CallerSite site,
                                          const std::string& sessionToken) {
  auto request = std::make_unique<Request>(parse_post_body(body), caller, false);
  request->site = site;
  if (!sessionToken.empty()) {
    // The command only, not the echo: the caller never sent it.
    auto given = request->command.find("token");
    if (given == request->command.end() || !json_truthy(*given)) request->command["token"] = sessionToken;
  }
  dispatcher.interpret_Request(*request);
  return request;
}

// What the listener and the connection threads share; it outlives the
// server object while a connection still runs.
struct ClientCommunication::Shared {
  Shared(InterpretInterface& dispatcher, HttpServerOptions opts)
      : interpret(dispatcher),
        options(std::move(opts)),
        door(std::make_shared<DoorAdmission>(options.admission, "HTTP")),
        memory(std::make_shared<MemoryBudget>(options.memory.budgetBytes, "HTTP API")) {}

  InterpretInterface& interpret;
  const HttpServerOptions options;
  // The port being served, for the default own origin.
  std::atomic<int> port{0};
  // Who gets in when the server is full; taken before `mutex` (its close
  // functions cancel through it), never under it.
  const std::shared_ptr<DoorAdmission> door;
  // The bytes every connection holds for its request and reply, in sum.
  const std::shared_ptr<MemoryBudget> memory;

  // Taken after the server's own mutex_ is let go; only the logger's lock is
  // taken under it (the cancels only shut a socket down or post to a
  // connection's loop).
  Mutex mutex;
  std::condition_variable idle;
  bool closing QUILLON_GUARDED_BY(mutex) = false;
  std::size_t active QUILLON_GUARDED_BY(mutex) = 0;
  std::size_t peak QUILLON_GUARDED_BY(mutex) = 0;
  std::size_t refused QUILLON_GUARDED_BY(mutex) = 0;
  std::size_t failedAccepts QUILLON_GUARDED_BY(mutex) = 0;
  std::uint64_t nextId QUILLON_GUARDED_BY(mutex) = 0;
  // Per open connection, a way to cut its current wait short: its plain
  // socket, or a TLS connection's own. An eviction that comes before the
  // TLS connection has registered its own is kept as `evicted`.
  struct Cancel {
    DeadlineSocket* plain = nullptr;
    std::function<void()> tls;
    bool evicted = false;
    void operator()() const {
      if (plain) plain->cancel();
      if (tls) tls();
    }
  };
  std::map<std::uint64_t, Cancel> cancels QUILLON_GUARDED_BY(mutex);

  struct Admitted {
    std::uint64_t id;
    std::shared_ptr<DoorAdmission::Ticket> ticket;
  };

  // A place for a connection from `peer`, or nothing when the door is full
  // of connections that have finished their request. A plain connection's
  // socket is cancellable from here until leave, which comes before the
  // socket closes.
  std::optional<Admitted> enter(const std::string& peer, DeadlineSocket* plain) {
    std::uint64_t id = 0;
    {
      MutexLock lock(mutex);
      id = nextId++;
    }
    auto ticket = DoorAdmission::admit(door, peer, [this, id] { evict(id); });
    MutexLock lock(mutex);
    if (!ticket) {
      ++refused;
      return std::nullopt;
    }
    ++active;
    if (active > peak) peak = active;
    Cancel& cancel = cancels[id];
    cancel.plain = plain;
    if (cancel.evicted) cancel();
    return Admitted{id, std::make_shared<DoorAdmission::Ticket>(std::move(*ticket))};
  }
  // The door's close function: under the door's lock, so it only cancels.
  void evict(std::uint64_t id) {
    MutexLock lock(mutex);
    Cancel& cancel = cancels[id];
    cancel.evicted = true;
    cancel();
  }
  void leave(std::uint64_t id, DoorAdmission::Ticket& ticket) {
    ticket.release();  // no eviction reaches the connection after this
    {
      MutexLock lock(mutex);
      cancels.erase(id);
      --active;
    }
    idle.notify_all();
  }
  bool isClosing() {
    MutexLock lock(mutex);
    return closing;
  }
};

// The listening socket is opened through Asio but accepted from by plain
// calls on a thread of its own: a connection's descriptor goes to its thread
// without passing through an event loop (no registration, no wake-up).
struct ClientCommunication::Listener {
  Listener() : wake(::eventfd(0, EFD_CLOEXEC)) {}
  ~Listener() {
    if (wake >= 0) ::close(wake);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<ssl::context> tls;
  // Readable once stop asks the accept thread to end.
  int wake;
  std::thread thread;
};

namespace {

using Shared = ClientCommunication::Shared;

// Whether the peer of `descriptor` has closed or reset its end: a streamed
// reply that sends nothing for a while learns of a gone client this way.
bool peer_closed(int descriptor) {
  if (descriptor < 0) return true;
  pollfd watch{};
  watch.fd = descriptor;
  watch.events = POLLIN | POLLRDHUP;
  if (::poll(&watch, 1, 0) <= 0) return false;
  if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char probe = 0;
  const ssize_t got = ::recv(descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

constexpr std::size_t kDrainLimit = 1 << 20;

// The close of `descriptor` will send a reset (no lingering, no FIN).
void arm_reset(int descriptor) {
  if (descriptor < 0) return;
  linger hard{};
  hard.l_onoff = 1;
  hard.l_linger = 0;
  (void)::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Ample for a request's deepest path (a TLS handshake, an action, SQLite;
// the sanitizer builds' larger frames included), and small enough that the
// stacks of many short connections are reused.
constexpr std::size_t kConnectionStackBytes = 512u << 10;

// A plain connection: blocking calls on the connection's own thread, every
// wait bounded by the socket's deadline.
class PlainTransport {
 public:
  PlainTransport(DeadlineSocket& socket, std::chrono::milliseconds closingDrain)
      : socket_(socket), closingDrain_(closingDrain) {}

  void expiresAfter(std::chrono::milliseconds limit) { socket_.expires_after(limit); }
  error_code readHeader(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
    error_code ec;
    http::read_header(socket_, buffer, parser, ec);
    return ec;
  }
  error_code read(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
    error_code ec;
    http::read(socket_, buffer, parser, ec);
    return ec;
  }
  std::size_t writeSome(const std::array<asio::const_buffer, 2>& pieces, error_code& ec) {
    return socket_.write_some(pieces, ec);
  }
  bool peerGone() const { return peer_closed(socket_.native_handle()); }
  // Sends our end first and swallows what the client still sends (say, a
  // refused body), so closing does not reset the reply away. A client whose
  // request was read whole has nothing left to send: only what has already
  // arrived is swallowed, without waiting for the client's end.
  void close(bool requestReadWhole) {
    if (reset_) return;  // the socket closes with its reset armed
    socket_.expires_after(requestReadWhole ? std::chrono::milliseconds(0) : closingDrain_);
    socket_.shutdown_send();
    std::size_t drained = 0;
    char sink[4096];
    while (drained < kDrainLimit) {
      error_code ec;
      const std::size_t got = socket_.read_some(asio::buffer(sink), ec);
      if (ec) break;
      drained += got;
    }
  }
  // The connection ends with a reset, not an orderly close: a reply with
  // neither length nor chunks that broke off must not look complete.
  void reset() {
    arm_reset(socket_.native_handle());
    reset_ = true;
  }

 private:
  DeadlineSocket& socket_;
  std::chrono::milliseconds closingDrain_;
  bool reset_ = false;
};

// A TLS connection: each step asynchronous on the connection's own loop,
// bounded by the stream's expiry.
class TlsTransport {
 public:
  using Stream = beast::ssl_stream<beast::tcp_stream&>;
  TlsTransport(Stream& stream, asio::io_context& ioc) : stream_(stream), ioc_(ioc) {}

  void expiresAfter(std::chrono::milliseconds limit) { lowest().expires_after(limit); }
  error_code readHeader(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
    return run_step(ioc_, [&](auto handler) { http::async_read_header(stream_, buffer, parser, handler); });
  }
  error_code read(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
    return run_step(ioc_, [&](auto handler) { http::async_read(stream_, buffer, parser, handler); });
  }
  std::size_t writeSome(const std::array<asio::const_buffer, 2>& pieces, error_code& ec) {
    std::size_t written = 0;
    ec = run_step(ioc_, [&](auto handler) {
      stream_.async_write_some(pieces, [&written, handler](error_code e, std::size_t n) mutable {
        written = n;
        handler(e);
      });
    });
    return written;
  }
  bool peerGone() { return peer_closed(lowest().socket().native_handle()); }
  void close(bool /*requestReadWhole*/) {
    error_code ignored;
    lowest().expires_after(std::chrono::seconds(2));
    if (!reset_) run_step(ioc_, [&](auto handler) { stream_.async_shutdown(handler); });
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
  // As PlainTransport::reset: no close_notify, a reset instead.
  void reset() {
    arm_reset(lowest().socket().native_handle());
    reset_ = true;
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  Stream& stream_;
  asio::io_context& ioc_;
  bool reset_ = false;
};

template <class Transport>
class Connection {
 public:
  // The request must be read whole by `readBy`; then `ticket` is finished.
  Connection(Transport& transport, Shared& shared, std::string peer, DoorAdmission::Ticket& ticket,
             std::chrono::steady_clock::time_point readBy)
      : transport_(transport),
        shared_(shared),
        peer_(std::move(peer)),
        ticket_(ticket),
        readBy_(readBy),
        memory_(shared.memory) {}

  void serve() {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(shared_.options.maxBodyBytes);
    parser.header_limit(static_cast<std::uint32_t>(shared_.options.maxHeaderBytes));
    transport_.expiresAfter(std::chrono::ceil<std::chrono::milliseconds>(
        std::max(readBy_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    error_code ec = transport_.readHeader(buffer, parser);
    if (!ec && !memory_.grow(buffer.capacity() + bodyBytesToCome(parser), shared_.options.memory.roomWait)) {
      answerNoRoom("for this request");
      return;
    }
    if (!ec) ec = transport_.read(buffer, parser);
    requestReadWhole_ = !ec && parser.is_done() && buffer.size() == 0;
    if (!ec) requestVersion_ = parser.get().version();
    if (ec) {
      answerReadFailure(ec);
      return;
    }
    ticket_.finished();
    auto& req = parser.get();
    // What the parsed request will hold besides its text.
    if (req.method() == http::verb::post &&
        !memory_.grow(parsed_json_bytes_bound(req.body()), shared_.options.memory.roomWait)) {
      answerNoRoom("for this request");
      return;
    }
    if (req.method() == http::verb::post) {
      doPost(parser);
    } else if (req.method() == http::verb::options) {
      doOptions();
    } else {
      write(plain_reply(501, "Not Implemented", "Unsupported method\n"));
    }
  }

  void close() {
    memory_.release();
    transport_.close(requestReadWhole_);
  }

 private:
  bool write(const std::string& bytes) { return write(bytes, std::string()); }

  // The head and the written reply go out as they are, with no joined copy.
  // Each piece the socket takes renews the deadline: a client that reads
  // slowly is served, one that stops reading is dropped.
  bool write(const std::string& head, const std::string& body) {
    std::size_t done = 0;
    const std::size_t total = head.size() + body.size();
    while (done < total) {
      const std::size_t inHead = std::min(done, head.size());
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(head) + inHead,
                                                     asio::buffer(body) + (done - inHead)};
      transport_.expiresAfter(shared_.options.writeDeadline);
      error_code ec;
      const std::size_t written = transport_.writeSome(pieces, ec);
      if (ec) return false;
      done += written;
      sent_ = true;
    }
    return true;
  }

  // The body still to read, as its Content-Length gives it (the bound when
  // chunked: its length is known only at the end).
  std::size_t bodyBytesToCome(const http::request_parser<http::string_body>& parser) const {
    const auto length = parser.content_length();
    const std::size_t bound = shared_.options.maxBodyBytes;
    return length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, bound)) : bound;
  }

  // The door's memory is held by others for longer than the room wait.
  void answerNoRoom(const char* what) {
    // Counted by the door, not the caller: a crowd of addresses is one event.
    request_logger().repeatable_error("the HTTP API", "No memory left",
                                      std::string("Error handling request: no memory left at the HTTP API ") + what +
                                          " (budget " + std::to_string(shared_.memory->limit()) + " bytes)");
    memory_.release();
    write(plain_reply(503, "Service Unavailable",
                      std::string("Server busy: no memory left ") + what + ", try again shortly\n"));
  }

  void answerReadFailure(error_code ec) {
    if (ec == http::error::body_limit) {
      request_logger().repeatable_error("client " + peer_, "Request body too large",
                                        join_log_parts("Error handling request: request body larger than",
                                                       std::to_string(shared_.options.maxBodyBytes), "bytes"));
      write(plain_reply(413, "Payload Too Large",
                        "Request body too large (limit " + std::to_string(shared_.options.maxBodyBytes) +
                            " bytes)\n"));
    } else if (ec == http::error::bad_content_length) {
      request_logger().repeatable_error("client " + peer_, "Invalid Content-Length",
                                        "Error handling request: invalid Content-Length");
      write(status_head(500, "Internal Server Error") + "\r\n");
    } else if (ec == http::error::header_limit) {
      write(plain_reply(431, "Request Header Fields Too Large", "Request header too large\n"));
    } else if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
               ec == http::error::partial_message) {
      // The client went quiet or away: nothing to answer.
    } else {
      write(plain_reply(400, "Bad Request", "Malformed HTTP request\n"));
    }
  }

  void doOptions() {
    write(status_head(200, "OK") +
          "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n\r\n");
  }

  void doPost(http::request_parser<http::string_body>& parser) {
    LoggerClass& log = request_logger();
    std::shared_ptr<FileStream> stream;
    // The web front's name for this forward, to tell it why a reply broke off.
    const std::string forwardId = is_loopback(peer_) ? std::string(parser.get()[kForwardIdHeader]) : "";
    try {
      auto& req = parser.get();
      if (req.find(http::field::content_length) == req.end()) throw std::runtime_error("Missing Content-Length");
      const std::string caller = forwarded_client_address(
          peer_, std::string(req["X-Forwarded-For"]), std::string(req["X-Real-IP"]));
      const std::string sessionToken = is_loopback(peer_) ? std::string(req[kForwardedSessionTokenHeader]) : "";
      std::unique_ptr<Request> handled =
          handle_post_body(shared_.interpret, req.body(), caller, callingSite(req), sessionToken);
      Request& request = *handled;

      std::string head = status_head(200, "OK");
      while (auto header = request.getHeader()) {
        log.info("general", "adding header",
                 capped_log_text(escaped_text("('" + header->first + "', '" + header->second + "')")));
        head += header->first + ": " + header->second + "\r\n";
      }
      head += "\r\n";
      if (!request.isFile) {
        std::string bodyOut = request.get_response_to_send();
        // Done with the request, its value and its text: only the reply stays
        // while it is written, and only the reply is counted from here.
        handled.reset();
        std::string().swap(req.body());
        const std::size_t replyBytes = head.size() + bodyOut.size();
        if (memory_.bytes() >= replyBytes) {
          memory_.shrink_to(replyBytes);
        } else if (!memory_.grow(replyBytes - memory_.bytes(), shared_.options.memory.roomWait)) {
          std::string().swap(bodyOut);
          answerNoRoom("for this reply");
          return;
        }
        if (!write(head, bodyOut)) throw std::runtime_error("the client closed the connection");
        return;
      }
      stream = request.fileStream();
      streamFile(*stream, head);
    } catch (const std::exception& e) {
      if (stream) stream->cancel();
      log.repeatable_error("client " + peer_, std::string("Error handling request: ") + e.what(),
                           "Error handling request: " + capped_log_text(escaped_text(e.what())));
      forward_failures().note(forwardId, e.what());
      if (!sent_) write(status_head(500, "Internal Server Error") + "\r\n");
      if (sent_ && endsByReset_) transport_.reset();
    }
  }

  // A text/plain or form post from another site's page reaches here with no
  // preflight: it must sign in like any remote caller.
  CallerSite callingSite(const http::request<http::string_body>& req) const {
    BrowserHeaders headers;
    if (auto origin = req.find(http::field::origin); origin != req.end()) headers.origin = std::string(origin->value());
    headers.fetchSite = std::string(req["Sec-Fetch-Site"]);
    if (!headers.origin && headers.fetchSite.empty()) return CallerSite::noOrigin;
    const OwnWebOrigins own = shared_.options.ownOrigins ? shared_.options.ownOrigins()
                                                         : OwnWebOrigins{{shared_.port.load()}, UnitNames()};
    const CallerSite site = judge_site(headers, own);
    if (site == CallerSite::otherSite) {
      request_logger().repeatable_warning("client " + peer_, "Other site", other_site_warning("HTTP API", headers, peer_));
    }
    return site;
  }

  // Sends the head and the file's chunks as they come, framed so that a
  // reply that breaks off never looks complete: a known length goes into
  // the head (a reply that ends before it shows as truncated); without one
  // an HTTP/1.1 client gets chunked framing, whose last chunk only a
  // complete file gets, and an HTTP/1.0 client a reset instead of the
  // close. A failed producer, a gone client or a closing server end the
  // reply at once (the connection closes behind it).
  void streamFile(FileStream& stream, std::string head) {
    LoggerClass& log = request_logger();
    const std::optional<std::uint64_t> length = stream.length();
    const bool chunked = !length && requestVersion_ >= 11;
    if (length) {
      head.insert(head.size() - 2, "Content-Length: " + std::to_string(*length) + "\r\n");
    } else if (chunked) {
      head.replace(0, std::string_view("HTTP/1.0").size(), "HTTP/1.1");
      head.insert(head.size() - 2, "Transfer-Encoding: chunked\r\n");
      // HTTP/1.1 keeps a connection open unless told: this one ends with the reply.
      if (head.find("\r\nConnection:") == std::string::npos) head.insert(head.size() - 2, "Connection: close\r\n");
    } else {
      endsByReset_ = true;
    }
    if (!write(head)) throw std::runtime_error("the client closed the connection");
    std::uint64_t sentBytes = 0;
    // A chunk's closing line break goes out with the next chunk's size line.
    const char* chunkEnd = "";
    while (true) {
      FileStream::Look look = stream.take(shared_.options.fileLookInterval);
      for (auto& chunk : look.chunks) {
        // Never more than announced: the client would read it as the next reply.
        if (length && sentBytes + chunk.size() > *length) chunk.resize(static_cast<std::size_t>(*length - sentBytes));
        if (chunk.empty()) continue;
        log.info("general", "adding response bytes");
        const std::string sizeLine = chunked ? chunk_size_line(chunkEnd, chunk.size()) : std::string();
        // Only the pieces in flight count, not the file.
        const std::size_t heldBefore = memory_.bytes();
        if (!memory_.grow(chunk.size(), shared_.options.memory.roomWait))
          throw std::runtime_error("no memory left at the HTTP API for the download's next piece");
        if (!write(sizeLine, chunk)) throw std::runtime_error("the client closed the connection during a download");
        memory_.shrink_to(heldBefore);
        chunkEnd = "\r\n";
        sentBytes += chunk.size();
      }
      if (look.ready) {
        if (look.failure) throw std::runtime_error("the file transfer failed: " + *look.failure);
        if (length && sentBytes < *length)
          throw std::runtime_error("the file ended after " + std::to_string(sentBytes) + " of " +
                                   std::to_string(*length) + " bytes");
        if (chunked && !write(std::string(chunkEnd) + "0\r\n\r\n"))
          throw std::runtime_error("the client closed the connection during a download");
        log.info("general", "breaking loop download");
        return;
      }
      if (look.chunks.empty() && transport_.peerGone())
        throw std::runtime_error("the client closed the connection during a download");
      if (shared_.isClosing()) throw std::runtime_error("the server is shutting down");
    }
  }

  Transport& transport_;
  Shared& shared_;
  std::string peer_;
  DoorAdmission::Ticket& ticket_;
  const std::chrono::steady_clock::time_point readBy_;
  // This connection's share of the door's memory: its request, then its reply.
  MemoryBudget::Reservation memory_;
  bool sent_ = false;
  bool requestReadWhole_ = false;
  unsigned requestVersion_ = 10;
  // A file reply with neither length nor chunks: a failure resets the connection.
  bool endsByReset_ = false;
};

// The accepted socket travels as its descriptor. A plain connection is
// served with blocking calls on its thread; a TLS one gets a loop of its own,
// made on its thread, where a failure (no descriptors left) only ends this
// connection.
void run_tls_connection(Shared& shared, int& descriptor, tcp::endpoint::protocol_type protocol,
                        ssl::context& tls, Shared::Admitted& admitted, const std::string& peer,
                        std::chrono::steady_clock::time_point readBy) {
  const std::uint64_t id = admitted.id;
  auto ioc = std::make_shared<asio::io_context>(1);
  tcp::socket socket(*ioc);
  socket.assign(protocol, descriptor);
  descriptor = -1;
  beast::tcp_stream plain(std::move(socket));
  {
    MutexLock lock(shared.mutex);
    beast::tcp_stream* target = &plain;
    Shared::Cancel& cancel = shared.cancels[id];
    cancel.tls = [ioc, target] { asio::post(*ioc, [target] { target->cancel(); }); };
    if (shared.closing || cancel.evicted) asio::post(*ioc, [target] { target->cancel(); });
  }
  beast::ssl_stream<beast::tcp_stream&> secure(plain, tls);
  plain.expires_at(readBy);
  error_code ec = run_step(*ioc, [&](auto handler) { secure.async_handshake(ssl::stream_base::server, handler); });
  if (!ec) {
    TlsTransport transport(secure, *ioc);
    Connection<TlsTransport> connection(transport, shared, peer, *admitted.ticket, readBy);
    connection.serve();
    connection.close();
  }
  // The stream dies here: no later cancel may reach it.
  MutexLock lock(shared.mutex);
  shared.cancels.erase(id);
}

// Registered for cancelling since enter; the socket closes after leave.
void run_plain_connection(Shared& shared, DeadlineSocket& socket, const std::string& peer,
                          DoorAdmission::Ticket& ticket, std::chrono::steady_clock::time_point readBy) {
  PlainTransport transport(socket, shared.options.closingDrain);
  Connection<PlainTransport> connection(transport, shared, peer, ticket, readBy);
  connection.serve();
  connection.close();
}

// A plain connection comes with its socket, a TLS one as its descriptor.
void run_connection(std::shared_ptr<Shared> shared, std::shared_ptr<DeadlineSocket> plain, int descriptor,
                    tcp::endpoint::protocol_type protocol, std::shared_ptr<ssl::context> tls,
                    Shared::Admitted admitted, std::string peer, std::chrono::steady_clock::time_point readBy) {
  // Requests take what the channel timers and workers leave of the cores.
  run_this_thread_below_others(kRequestThreadNiceSteps);
  try {
    if (plain) {
      run_plain_connection(*shared, *plain, peer, *admitted.ticket, readBy);
    } else {
      run_tls_connection(*shared, descriptor, protocol, *tls, admitted, peer, readBy);
    }
  } catch (const std::exception& e) {
    std::cerr << "HTTP connection failed: " << e.what() << std::endl;
  }
  if (descriptor >= 0) ::close(descriptor);
  shared->leave(admitted.id, *admitted.ticket);
  // `plain` closes here, after leave: no later cancel may reach it.
}

// Past a bound: a short 503 written without waiting (it fits any socket
// buffer), what the client sent swallowed so the close (the caller's) sends
// no reset.
void refuse_connection(int descriptor) {
  static const std::string reply = plain_reply(503, "Service Unavailable", "Too many connections\n");
  (void)::send(descriptor, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(descriptor, SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(descriptor, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

bool out_of_descriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

// A connection accepted (non-blocking) from `endpoint`: a thread of its own,
// or a 503 past a bound.
void serve_accepted(int descriptor, const tcp::endpoint& endpoint, const std::shared_ptr<Shared>& shared,
                    const std::shared_ptr<ssl::context>& tls, ReusedThreads& threads) {
  const std::string peer = peer_address(endpoint);
  // A plain connection's socket is made here, so enter registers its cancel
  // (no second round on the shared lock from the connection's thread).
  std::shared_ptr<DeadlineSocket> plain;
  if (!tls) {
    plain = std::make_shared<DeadlineSocket>(descriptor);
    descriptor = -1;
  }
  const auto readBy = std::chrono::steady_clock::now() + shared->options.admission.unfinishedDeadline;
  const auto admitted = shared->enter(peer, plain.get());
  if (!admitted) {
    refuse_connection(plain ? plain->native_handle() : descriptor);
    if (!plain) ::close(descriptor);
    return;
  }
  try {
    // The job hands its socket on, so the socket closes when the connection ends.
    threads.run([=, protocol = endpoint.protocol(), admitted = *admitted]() mutable {
      run_connection(shared, std::move(plain), descriptor, protocol, tls, admitted, peer, readBy);
    });
  } catch (const std::exception& e) {
    request_logger().error("Could not start a connection thread:", e.what());
    if (descriptor >= 0) ::close(descriptor);
    shared->leave(admitted->id, *admitted->ticket);
  }
  // `plain`, held here until now, closes after leave when no thread started.
}

// Waits until a connection waits on `listening` (true) or stop's signal on
// `wake` comes (false). With no listening socket (-1), waits `timeoutMs` for
// the signal only: true when it has not come.
bool wait_to_accept(int listening, int wake, int timeoutMs) {
  for (;;) {
    std::array<pollfd, 2> entries{pollfd{wake, POLLIN, 0}, pollfd{listening, POLLIN, 0}};
    const int ready = ::poll(entries.data(), listening >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return (entries[0].revents & POLLIN) == 0;
  }
}

// Accepts until stop's signal. A failed accept (no descriptors left, say) is
// tried again after a pause that grows, instead of spinning or giving up.
void accept_loop(int listening, int wake, const std::shared_ptr<Shared>& shared,
                 const std::shared_ptr<ssl::context>& tls, ReusedThreads& threads) {
  const auto& options = shared->options;
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::endpoint endpoint;
    socklen_t length = static_cast<socklen_t>(endpoint.capacity());
    const int descriptor = ::accept4(listening, endpoint.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (descriptor >= 0) {
      backoff = std::chrono::milliseconds(0);
      endpoint.resize(length);
      serve_accepted(descriptor, endpoint, shared, tls, threads);
      continue;
    }
    const int failure = errno;
    // A client that left before its accept, or a signal: the next one.
    if (failure == EINTR || failure == ECONNABORTED || failure == EPROTO) continue;
    if (failure == EAGAIN || failure == EWOULDBLOCK) {
      if (!wait_to_accept(listening, wake, -1)) return;
      continue;
    }
    const error_code ec(failure, boost::system::system_category());
    const bool firstOfARun = backoff.count() == 0;
    backoff = firstOfARun ? options.acceptRetryFirst : std::min(backoff * 2, options.acceptRetryMax);
    {
      MutexLock lock(shared->mutex);
      if (shared->failedAccepts++ == 0 || firstOfARun) {
        request_logger().error("HTTP API server accept failed:", ec.message(),
                               out_of_descriptors(ec) ? "(no descriptors left); retrying" : "; retrying");
      }
    }
    if (!wait_to_accept(-1, wake, static_cast<int>(backoff.count()))) return;
  }
}

}  // namespace

ClientCommunication::ClientCommunication(int port, InterpretInterface& interpretInterface,
                                         HttpServerOptions options, PortChooser choosePort)
    : port_(port),
      choosePort_(std::move(choosePort)),
      shared_(std::make_shared<Shared>(interpretInterface, std::move(options))),
      threads_(ReusedThreads::create(kConnectionStackBytes, shared_->options.maxWaitingThreads,
                                     shared_->options.threadReuseWait)) {}

ClientCommunication::~ClientCommunication() {
  {
    MutexLock lock(mutex_);
    stopLocked();
  }
  Shared& shared = *shared_;
  MutexLock lock(shared.mutex);
  shared.closing = true;
  for (auto& [id, cancel] : shared.cancels) cancel();
  lock.wait(shared.idle, [&] {
    shared.mutex.assert_held();
    return shared.active == 0;
  });
  threads_->close();
}

void ClientCommunication::initialize() { start(); }

void ClientCommunication::start(int port) {
  MutexLock lock(mutex_);
  startLocked(port);
}

void ClientCommunication::startLocked(int port) {
  if (listener_) return;
  if (port != 0) port_ = port;
  const auto& options = shared_->options;
  auto listener = std::make_unique<Listener>();
  try {
    tcp::endpoint endpoint(asio::ip::make_address(options.bindAddress), static_cast<unsigned short>(port_.load()));
    open_listening(listener->acceptor, endpoint);
  } catch (const std::exception& e) {
    std::cerr << "HTTP API server could not listen on port " << port_.load() << ": " << e.what() << std::endl;
    request_logger().error("HTTP API server could not listen on port", port_.load(), e.what());
    return;
  }
  std::error_code fsError;
  const bool withTls =
      std::filesystem::exists(options.certFile, fsError) && std::filesystem::exists(options.keyFile, fsError);
  if (withTls) {
    std::cout << "Starting TCP server with SSL" << std::endl;
    request_logger().info("general", "Starting TCP server with SSL");
    try {
      auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
      context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
      context->use_certificate_chain_file(options.certFile.string());
      context->use_private_key_file(options.keyFile.string(), ssl::context::pem);
      if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        throw std::runtime_error("the private key does not match the certificate");
      }
      listener->tls = std::move(context);
    } catch (const std::exception& e) {
      // Nothing serves on this port: free it, so a later start works.
      std::cerr << "HTTP API server TLS set-up failed: " << e.what() << std::endl;
      request_logger().error("HTTP API server TLS set-up failed:", e.what());
      return;
    }
  } else {
    std::cout << "Starting TCP server without SSL" << std::endl;
    request_logger().info("general", "Starting TCP server without SSL");
  }
  error_code ec;
  listener->acceptor.non_blocking(true, ec);
  if (ec || listener->wake < 0) {
    std::cerr << "HTTP API server could not prepare its listening socket" << std::endl;
    request_logger().error("HTTP API server could not prepare its listening socket on port", port_.load());
    return;
  }
  shared_->port = port_.load();
  Listener* raw = listener.get();
  raw->thread = std::thread([raw, shared = shared_, threads = threads_] {
    // Admits at the pace its connections are served at: an accepting thread
    // above them takes in connections faster than they are answered, and
    // the crowd of half-served ones lengthens every reply's wait.
    run_this_thread_below_others(kRequestThreadNiceSteps);
    accept_loop(raw->acceptor.native_handle(), raw->wake, shared, raw->tls, *threads);
  });
  listener_ = std::move(listener);
  serving_.store(true);
}

void ClientCommunication::stopLocked() {
  if (!listener_) return;
  Listener* raw = listener_.get();
  const std::uint64_t one = 1;
  (void)::write(raw->wake, &one, sizeof one);
  join_unless_self(raw->thread);  // stop does not run on the listener thread
  listener_.reset();  // closes the listening socket: the port is free
  serving_.store(false);
}

void ClientCommunication::stop() {
  MutexLock lock(mutex_);
  stopLocked();
}

void ClientCommunication::restart() {
  // Held across the stop, the port choice and the start: two restarts never
  // interleave, so the last one decides the port.
  MutexLock lock(mutex_);
  stopLocked();
  startLocked(choosePort_ ? choosePort_() : port_.load());
}

int ClientCommunication::port() const { return port_.load(); }

bool ClientCommunication::serving() const { return serving_.load(); }

bool ClientCommunication::usesTls() const {
  MutexLock lock(mutex_);
  return listener_ && listener_->tls;
}

std::size_t ClientCommunication::activeConnections() const {
  MutexLock lock(shared_->mutex);
  return shared_->active;
}

std::size_t ClientCommunication::peakConnections() const {
  MutexLock lock(shared_->mutex);
  return shared_->peak;
}

std::size_t ClientCommunication::refusedConnections() const {
  MutexLock lock(shared_->mutex);
  return shared_->refused;
}

std::size_t ClientCommunication::evictedConnections() const { return shared_->door->evictions(); }

std::size_t ClientCommunication::failedAccepts() const {
  MutexLock lock(shared_->mutex);
  return shared_->failedAccepts;
}

std::size_t ClientCommunication::memoryHeld() const { return shared_->memory->held(); }

std::size_t ClientCommunication::memoryPeak() const { return shared_->memory->peak(); }

}  // namespace quillon
