// Forwarded file replies over real sockets: the browser gets the first
// bytes while the API server still holds the rest, with the API's length;
// a reply the API cuts short reaches the browser cut short; a body past the
// front's bound is cut; a reply without a length goes on chunked.
#include <gtest/gtest.h>

#include "UserInterface/ForwardFailures.h"
#include "support/Eventually.h"
#include "web/WebTestSupport.h"

namespace quillon::test {
namespace {

// Stands in for the API server's file reply: the head and a first piece at
// once, the rest only when the test lets it go.
class FileUpstream {
 public:
  struct Script {
    std::string head;    // status line and headers, without the blank line
    std::string first;   // sent with the head
    std::string rest;    // sent on release
    bool cutAfterFirst = false;  // close instead of sending the rest
  };

  explicit FileUpstream(Script script)
      : script_(std::move(script)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FileUpstream() {
    release();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  void release() {
    changes_.update([&] { released_ = true; });
  }
  // Tells the front why before the cut, as the API server does.
  void explain_cut(std::string reason) {
    changes_.update([&] { cutReason_ = std::move(reason); });
  }
  // The rest has gone out (or the cut has been made).
  bool sent_rest() const {
    return changes_.read([&] { return restSent_; });
  }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    try {
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req);
      asio::write(socket, asio::buffer(script_.head + "\r\n\r\n" + script_.first));
      // Released by the test, or by the safety net when the front never
      // passed the first piece on.
      changes_.wait_for([&] { return released_; }, kWaitLimit);
      changes_.update([&] { restSent_ = true; });
      const std::string reason = changes_.read([&] { return cutReason_; });
      if (!reason.empty()) forward_failures().note(std::string(req[kForwardIdHeader]), reason);
      if (!script_.cutAfterFirst) asio::write(socket, asio::buffer(script_.rest));
      socket.shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception&) {
      // the front went away
    }
  }

  Script script_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  Changes changes_;
  bool released_ = false;
  bool restSent_ = false;
  std::string cutReason_;
};

// A browser's side of one forwarded download, read as it arrives.
class Download {
 public:
  explicit Download(int port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::content_type, "application/json");
    req.body() = R"({"Request": "downloadFile", "Params": {"device": "1", "file": "/A.RZL"}})";
    req.prepare_payload();
    http::write(stream_, req);
    parser_.body_limit(boost::none);
    http::read_header(stream_, buffer_, parser_);
  }
  const http::response<http::string_body>& message() { return parser_.get(); }
  // Reads until `bytes` of the body are in, or the reply ends.
  const std::string& body_until(std::size_t bytes) {
    beast::error_code ec;
    while (!parser_.is_done() && parser_.get().body().size() < bytes && !ec) {
      http::read_some(stream_, buffer_, parser_, ec);
    }
    ended_ = ec;
    return parser_.get().body();
  }
  // The whole reply, or how it ended.
  beast::error_code finish() {
    body_until(SIZE_MAX);
    return ended_;
  }
  bool complete() const { return parser_.is_done(); }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  beast::error_code ended_;
};

class ForwardStream : public ReadyFront {
 protected:
  int front(int apiPort, const std::function<void(WebAppSettings&)>& tweak = {}) {
    services_.api = apiPort;
    return ready_front(tweak);
  }
};

const std::string kFileHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"A.RZL\"\r\n"
    "Connection: close";

TEST_F(ForwardStream, TheBrowserGetsTheFirstBytesWhileTheApiStillSendsWithTheApiLength) {
  const std::string first(200000, 'a'), rest(300000, 'b');
  FileUpstream api({kFileHead + "\r\nContent-Length: 500000", first, rest});
  Download download(front(api.port()));
  EXPECT_EQ(download.message().result_int(), 200u);
  EXPECT_EQ(download.message()[http::field::content_length], "500000");
  EXPECT_EQ(download.message()[http::field::content_disposition], "attachment; filename=\"A.RZL\"");
  EXPECT_EQ(download.message()["X-Frame-Options"], "DENY");
  // The first piece arrives before the API server sends the rest.
  EXPECT_EQ(download.body_until(first.size()), first);
  EXPECT_FALSE(api.sent_rest());
  api.release();
  EXPECT_FALSE(download.finish());
  EXPECT_TRUE(download.complete());
  EXPECT_EQ(download.message().body(), first + rest);
}

TEST_F(ForwardStream, AReplyTheApiCutsShortReachesTheBrowserCutShort) {
  struct Case {
    const char* what;
    std::string lengthHeader;
  };
  const std::vector<Case> cases = {
      {"with the API's length", "\r\nContent-Length: 100000"},
      {"chunked, without a length", "\r\nTransfer-Encoding: chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool chunked = c.lengthHeader.find("chunked") != std::string::npos;
    const std::string piece(40000, 'x');
    std::ostringstream size;
    size << std::hex << piece.size();
    FileUpstream api({kFileHead + c.lengthHeader, chunked ? size.str() + "\r\n" + piece + "\r\n" : piece, "", true});
    Download download(front(api.port()));
    EXPECT_EQ(download.body_until(piece.size()), piece);
    api.release();
    const beast::error_code ended = download.finish();
    EXPECT_TRUE(ended) << "the browser saw a complete reply";
    EXPECT_FALSE(download.complete());
    EXPECT_EQ(download.message().body().size(), piece.size());
    app_.reset();
  }
}

TEST_F(ForwardStream, TheFrontsLineOfACutDownloadCarriesItsReason) {
  const auto error_log = constants().basePath / "logs" / "error.log";
  const std::string piece(40000, 'x');
  {
    // The API server said why: its reason stands in the front's line.
    FileUpstream api({kFileHead + "\r\nContent-Length: 100000", piece, "", true});
    Download download(front(api.port()));
    EXPECT_EQ(download.body_until(piece.size()), piece);
    api.explain_cut("the file transfer failed: instrument 630001 disconnected");
    api.release();
    EXPECT_TRUE(download.finish());
    EXPECT_TRUE(wait_for_file_text(error_log, "Forwarded download broke off: reading: partial message after 40000 "
                                              "bytes of 100000; the API server: the file transfer failed: "
                                              "instrument 630001 disconnected"))
        << read_file(error_log);
    app_.reset();
  }
  // It said nothing (another process, or it went away): the bytes and the socket's error.
  FileUpstream api({kFileHead + "\r\nContent-Length: 90000", piece, "", true});
  Download download(front(api.port()));
  EXPECT_EQ(download.body_until(piece.size()), piece);
  api.release();
  EXPECT_TRUE(download.finish());
  EXPECT_TRUE(wait_for_file_text(error_log, "Forwarded download broke off: reading: partial message after 40000 "
                                            "bytes of 90000\n"))
      << read_file(error_log);
}

TEST_F(ForwardStream, AFileWithoutALengthGoesOnChunkedToItsEnd) {
  const std::string first(70000, 'c'), rest(90000, 'd');
  FileUpstream api({kFileHead, first, rest});  // delimited by the API's close
  Download download(front(api.port()));
  EXPECT_EQ(download.message()[http::field::transfer_encoding], "chunked");
  EXPECT_EQ(download.body_until(first.size()), first);
  EXPECT_FALSE(api.sent_rest());
  api.release();
  EXPECT_FALSE(download.finish());
  EXPECT_EQ(download.message().body(), first + rest);
}

TEST_F(ForwardStream, ABodyPastTheBoundIsCutAtTheBound) {
  const std::string first(100000, 'e'), rest(100000, 'f');
  FileUpstream api({kFileHead + "\r\nContent-Length: 200000", first, rest});
  Download download(front(api.port(), [](WebAppSettings& s) { s.forwardMaxFileBytes = 150000; }));
  api.release();
  EXPECT_TRUE(download.finish());
  EXPECT_FALSE(download.complete());
  EXPECT_LE(download.message().body().size(), 150000u);
}

TEST_F(ForwardStream, AJsonAnswerPastItsBoundIsTheForwardingError) {
  const std::string body = "{\"Status\": \"ok\", \"Response\": \"" + std::string(5000, 'g') + "\"}";
  FileUpstream api({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()),
                    body, ""});
  const int port = front(api.port(), [](WebAppSettings& s) { s.forwardMaxReplyBytes = 1000; });
  api.release();
  HttpResult r = http_post(port, R"({"Request": "getResults"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error forwarding request");
}

}  // namespace
}  // namespace quillon::test
