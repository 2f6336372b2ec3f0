#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "UserInterface/ClientCommunication.h"
#include "UserInterface/ForwardFailures.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/request_test_support.h"
#include "support/ServerEnds.h"
#include "core/ThreadPriority.h"
#include "support/Descriptors.h"
#include "support/Eventually.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using L = EtokenRequireLevel;
using Level = LoggerClass::Level;

// Turns a function into an action that needs no token, so a test reaches its own code with nothing
// but the action's name. The function runs on the thread that serves the request, not on the
// test's.
class LambdaAction : public Action {
 public:
  LambdaAction(std::string commandName, std::function<void(Request&)> run)
      : Action("requestActions.test.LambdaAction"), run_(std::move(run)) {
    // The name a request gives in its "Request" field to reach this action.
    name = std::move(commandName);
    tokenRequire(L::NeverRequire);
  }
  void execute(Request& request, const ActionArgs&) override { run_(request); }

 private:
  std::function<void(Request&)> run_;
};

// One exchange on a fresh connection: everything until the server closes.
std::string raw_exchange(int port, const std::string& bytes) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  // Throws when nothing listens, so the caller must have a serving server. Where that is
  // uncertain, `raw_exchange_or_nothing` is used.
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(socket, asio::buffer(bytes));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the connection ends. The end itself is reported as an error, so it goes into `ec`
  // instead of being thrown, and an empty result means that the server closed without an answer.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// The same, for a server that may not be listening right now.
void raw_exchange_or_nothing(int port) {
  // Used while other threads stop and restart the server: no failure at any step is thrown, as an
  // exception leaving a thread would end the whole test program.
  asio::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  // The length is written by hand and must match the body: {"Request": "getVersion"} has 25 bytes.
  std::string bytes = "POST / HTTP/1.0\r\nContent-Length: 25\r\n\r\n{\"Request\": \"getVersion\"}";
  asio::write(socket, asio::buffer(bytes), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
}

// A connection from `source` that sends nothing.
std::unique_ptr<tcp::socket> idle_connection(asio::io_context& ioc, int port, const std::string& source) {
  auto socket = std::make_unique<tcp::socket>(ioc);
  socket->open(tcp::v4());
  socket->bind({asio::ip::make_address(source), 0});
  socket->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return socket;
}

// One exchange from `source`: everything until the server closes.
std::string raw_exchange_from(const std::string& source, int port, const std::string& bytes) {
  asio::io_context ioc;
  auto socket = idle_connection(ioc, port, source);
  boost::system::error_code ec;
  // A write error is ignored here, unlike in `raw_exchange`: the server may refuse or close before
  // it has read everything, and what it sent until then is still wanted.
  asio::write(*socket, asio::buffer(bytes), ec);
  std::string reply;
  asio::read(*socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Each extra header must bring its own line end, because the blank line that closes the head is
// added right after them. The length counts bytes, so UTF-8 text in a body is measured correctly.
std::string post(const std::string& body, const std::string& extraHeaders = "") {
  return "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" +
         body;
}

// The Date header is the only part that changes between runs.
std::string without_date(const std::string& reply) {
  // The pattern needs a line end on both sides, so it matches a header line and leaves the status
  // line alone. The star is the same one the expected heads below contain.
  return std::regex_replace(reply, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

// Compare these only with a reply that went through `without_date`.
const std::string kHead200 = "HTTP/1.0 200 OK\r\nServer: Quillon\r\nDate: *\r\n";
// The head ends the reply: a 500 carries no body, so the reason for a failure can be checked only
// in the log.
const std::string kReply500 = "HTTP/1.0 500 Internal Server Error\r\nServer: Quillon\r\nDate: *\r\n\r\n";

// Each test gets its own directory, log, dispatcher and port. The server holds on to the
// dispatcher, which is why `server_` is declared after `dispatcher_`: members are destroyed in
// reverse order, so the server goes first.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    env_.set("echo", false);
    options_.bindAddress = "127.0.0.1";
    // Nothing exists at these paths until a test makes a certificate, so the server speaks plain
    // HTTP by default.
    options_.certFile = dir_ / "certificates/cert.pem";
    options_.keyFile = dir_ / "certificates/key.pem";
    // How often a file reply with nothing to send checks whether its client is still there. It is
    // kept short so that the test of a departed client does not wait long.
    options_.fileLookInterval = std::chrono::milliseconds(20);
    options_.admission.unfinishedDeadline = std::chrono::milliseconds(5000);
  }

  void SetUp() override {
    actions_ = {
        std::make_shared<LambdaAction>("getVersion",
                                       [](Request& r) {
                                         r.add_to_Response(Json{{"Response", "1.2.3"}});
                                       }),
        std::make_shared<LambdaAction>("whoami",
                                       [](Request& r) {
                                         r.add_to_Response(Json{{"Response", r.clientIp.value_or("none")}});
                                       }),
        std::make_shared<LambdaAction>("echoParams",
                                       [](Request& r) {
                                         r.add_to_Response(Json{{"Response", r.command["Params"]}});
                                       }),
        std::make_shared<LambdaAction>("fileNow",
                                       [](Request& r) {
                                         // The whole file is queued and marked ready before the
                                         // action returns, so no producer is left to wait for.
                                         r.setResponseFile("now.txt");
                                         r.appendFileBytes("one,");
                                         r.appendFileBytes("two");
                                         r.setReady();
                                       }),
        std::make_shared<LambdaAction>("fileLate",
                                       [this](Request& r) {
                                         // A name with a non-ASCII letter and quotes, so that the
                                         // header needs both its plain and its encoded form.
                                         r.setResponseFile("Mess\xC3\xBCng \"1\".txt");
                                         // A promise takes one value, so a test can ask for
                                         // "fileLate" or "fileSized" once, unless it puts a new
                                         // promise in place first.
                                         writerSlot_.set_value(r.fileWriter());
                                       }),
        std::make_shared<LambdaAction>("fileSized",
                                       [this](Request& r) {
                                         r.setResponseFile("sized.bin");
                                         // Announces 10 bytes before any is written. What the test
                                         // then writes may be fewer, exactly as many or more.
                                         r.setResponseLength(10);
                                         writerSlot_.set_value(r.fileWriter());
                                       }),
        std::make_shared<LambdaAction>("niceSteps",
                                       [](Request& r) {
                                         // This thread's nice value over the process's main thread's.
                                         const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
                                         // On Linux each thread has its own nice value, and the
                                         // process id names the main thread. The difference is
                                         // therefore what the server added for this request
                                         // thread.
                                         const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
                                         r.add_to_Response(Json{{"Response", own - base}});
                                       }),
        std::make_shared<LambdaAction>("restartServer",
                                       [this](Request& r) {
                                         // Replaces the listening socket from within a request the
                                         // same server is still handling.
                                         server_->restart();
                                         r.add_to_Response(Json{{"Response", "moved"}});
                                       }),
    };
    // The function returns a copy of `actions_`. A test that changes the list builds the
    // dispatcher again before it starts the server.
    dispatcher_ = std::make_unique<InterpretInterface>([this] { return actions_; }, &tokens_);
  }

  // The first start uses the free port picked here, and `chooser` comes into play on a restart.
  // Calling this a second time in one test replaces the running server with one on another port.
  void startServer(ClientCommunication::PortChooser chooser = {}) {
    port_ = test::free_tcp_port();
    server_ = std::make_unique<ClientCommunication>(port_, *dispatcher_, options_, std::move(chooser));
    server_->initialize();
    ASSERT_TRUE(server_->serving());
  }

  // Asks for "fileLate" over `socket` and reads the reply's head into
  // `received`; returns the producer's writer.
  FileWriter ask_late_file(tcp::socket& socket, std::string& received) {
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(socket, asio::buffer(post(R"({"Request": "fileLate"})")));
    // Blocks until the action has run and handed over its writer. Nothing has been written to the
    // file by then, so the read that follows finds the head and no file bytes.
    FileWriter writer = writerSlot_.get_future().get();
    asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
    return writer;
  }

  test::RequestEnvironment env_;
  test::TempDir dir_;
  HttpServerOptions options_;
  TokenManager tokens_;
  std::vector<ActionPtr> actions_;
  std::unique_ptr<InterpretInterface> dispatcher_;
  std::unique_ptr<ClientCommunication> server_;
  // Carries the writer from the server's thread to the test's thread.
  std::promise<FileWriter> writerSlot_;
  int port_ = 0;
};

TEST_F(HttpServerTest, JsonPostExactBytes) {
  startServer();
  std::string reply = raw_exchange(port_, post(R"({"Request": "getVersion"})"));
  // The text is compared as a whole, so the order of the keys and the blanks after colons and
  // commas count as part of the interface.
  EXPECT_EQ(without_date(reply), kHead200 + "Content-type: application/json\r\n\r\n" +
                                     R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})");
}

TEST_F(HttpServerTest, RequestThreadsRunBelowTheProcessPriority) {
  startServer();
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  // Nice values end at 19, so a process that is already nice has less room left: from 15, at most
  // 4 further steps can show.
  const int expected = std::min(kRequestThreadNiceSteps, 19 - base);
  // Fresh connections, some on threads of earlier ones: every one is lowered.
  for (int i = 0; i < 3; ++i) {
    std::string reply = raw_exchange(port_, post(R"({"Request": "niceSteps"})"));
    // The closing brace belongs to the pattern, so an expected 1 does not match a reply of 10.
    EXPECT_NE(reply.find("\"Response\": " + std::to_string(expected) + "}"), std::string::npos) << reply;
  }
  // Lowering request threads must leave the main thread where it was.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())), base);
}

TEST_F(HttpServerTest, FormPayloadGivesTheSameReplyAsJson) {
  startServer();
  std::string json = R"({"Request": "echoParams", "Params": {"a": "x y&z", "u": "m/s²"}})";
  // In form encoding a plus sign is a blank and %26 is an ampersand that does not end the field,
  // while %C2%B2 are the two UTF-8 bytes of the superscript two. The first "payload" field counts,
  // and the fields around it are passed over.
  std::string form = "other=1&payload=%7B%22Request%22%3A+%22echoParams%22%2C+%22Params%22%3A+%7B%22a%22%3A+%22x+y%26z%22"
                     "%2C+%22u%22%3A+%22m%2Fs%C2%B2%22%7D%7D&payload=ignored";
  std::string a = without_date(raw_exchange(port_, post(json)));
  std::string b = without_date(raw_exchange(port_, post(form, "Content-Type: application/x-www-form-urlencoded\r\n")));
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find(R"("Response": {"a": "x y&z", "u": "m/s\u00b2"})"), std::string::npos) << a;
}

TEST_F(HttpServerTest, OptionsAndOtherMethods) {
  startServer();
  // The answer to a browser's preflight lists methods and headers but names no allowed origin.
  EXPECT_EQ(
      without_date(raw_exchange(port_, "OPTIONS / HTTP/1.0\r\n\r\n")),
      kHead200 + "Access-Control-Allow-Methods: POST, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n\r\n");
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
    std::string reply = raw_exchange(port_, std::string(method) + " / HTTP/1.0\r\n\r\n");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The same form is used for status lines throughout.
    EXPECT_EQ(reply.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << method << ": " << reply;
  }
}

TEST_F(HttpServerTest, BadInputGets500AndTheServerKeepsServing) {
  startServer();
  // Posts without a Content-Type are tried as JSON and also as a form, which is why text that is
  // neither ends as a missing payload. In the UTF-8 case the byte C3 announces a second byte of a
  // letter, and 28 cannot be one.
  struct Case {
    const char* label;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"no length", "POST / HTTP/1.0\r\n\r\n", "Error handling request: "},
      {"form without payload", post("a=1&b=2"), "Error handling request: No payload received"},
      {"empty payload", post("payload="), "Error handling request: No payload received"},
      {"malformed json", post("{\"Request\": "), "Error handling request: No payload received"},
      {"payload not json", post("payload=%7Bnope"), "Error handling request: "},
      {"json array", post("[1, 2]"), "Error handling request: "},
      {"json number", post("42"), "Error handling request: "},
      {"no Request", post(R"({"Params": {}})"), "Error handling request: "},
      {"invalid utf-8", post("{\"Request\": \"\xC3\x28\"}"), "Error handling request: The request body is not valid UTF-8"},
      {"bad length", "POST / HTTP/1.0\r\nContent-Length: 12x\r\n\r\n", "Error handling request: "},
  };
  // Each from an address of its own: one caller's repeated failures are
  // counted after the first few rather than written.
  int source = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Emptied for each case, so a line left by an earlier case cannot satisfy the check.
    env_.log.clear();
    EXPECT_EQ(without_date(raw_exchange_from("127.0.1." + std::to_string(source++), port_, c.bytes)), kReply500);
    EXPECT_TRUE(env_.log.has_prefix(Level::Error, c.logged)) << env_.log.all();
  }
  // A failure text never quotes the body (it may hold a password).
  env_.log.clear();
  // The payload decodes to JSON without its closing brace, so the parser fails after it has read
  // the password.
  raw_exchange(port_, post("payload=%7B%22Request%22%3A+%22login%22%2C+%22password%22%3A+%22hunter2"));
  EXPECT_TRUE(env_.log.has_prefix(Level::Error, "Error handling request: The payload is not valid JSON"))
      << env_.log.all();
  EXPECT_EQ(env_.log.all().find("hunter2"), std::string::npos) << env_.log.all();
  // An unknown command is a valid request with a negative answer: the status is 200 and the reason
  // stands in the body, unlike the failures above.
  std::string reply = raw_exchange(port_, post(R"({"Request": "nonsense"})"));
  EXPECT_NE(reply.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
  EXPECT_NE(reply.find(R"("StatusMessage": "Unknown command")"), std::string::npos) << reply;
}

TEST_F(HttpServerTest, OversizedBodyIsRefusedAndClosed) {
  options_.maxBodyBytes = 1024;
  startServer();
  // Only the announced length passes the bound and no body follows, so the refusal must come from
  // the head alone.
  std::string reply = raw_exchange(port_, "POST / HTTP/1.0\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 413 Payload Too Large\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Request body too large"), std::string::npos);
  // The same with the body actually sent: the refusal still arrives whole.
  std::string body(200 * 1024, 'x');
  // Closing a socket that still has unread data makes TCP send a reset, which can destroy a reply
  // on its way. The server must therefore take in these 200 KiB, or the client's write throws or
  // the refusal is lost.
  reply = raw_exchange(port_, "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.rfind("HTTP/1.0 413 Payload Too Large\r\n", 0), 0u) << reply;
  EXPECT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
}

// A client that keeps its end open after a whole request and its reply:
// nothing of it is left to swallow, so its connection ends at once and it
// holds no slot.
TEST_F(HttpServerTest, AClientThatStaysAfterItsReplyHoldsNoConnection) {
  // Far longer than the test waits, so a server that waited for this client's end would fail the
  // check of the count below.
  options_.closingDrain = std::chrono::seconds(120);
  startServer();
  asio::io_context ioc;
  auto stays = idle_connection(ioc, port_, "127.0.0.2");
  asio::write(*stays, asio::buffer(post(R"({"Request": "getVersion"})")));
  std::string reply;
  boost::system::error_code ec;
  // Here `eof` means that the server closed in order, while a reset would show as another error.
  asio::read(*stays, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE(reply.find("1.2.3"), std::string::npos) << reply;
  EXPECT_TRUE(test::eventually([&] { return server_->activeConnections() == 0; }));
  // The client has not closed its side, so the count fell to zero through the server alone.
  EXPECT_TRUE(stays->is_open());
}

// A refused body is swallowed until the client's end, so the refusal is
// not reset away while the client still sends.
TEST_F(HttpServerTest, ARefusedBodyIsSwallowedWhileTheClientStillSends) {
  options_.maxBodyBytes = 1024;
  // Long enough that the server does not give up on the client during the test.
  options_.closingDrain = std::chrono::seconds(60);
  startServer();
  asio::io_context ioc;
  auto sender = idle_connection(ioc, port_, "127.0.0.2");
  asio::write(*sender, asio::buffer(std::string("POST / HTTP/1.0\r\nContent-Length: 4000000\r\n\r\n")));
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 1; }));
  // The refusal has been sent while the body is still on its way.
  std::string head(32, '\0');
  asio::read(*sender, asio::buffer(head));
  EXPECT_EQ(head.rfind("HTTP/1.0 413 Payload Too Large\r\n", 0), 0u) << head;
  const std::string chunk(64 * 1024, 'x');
  // Eight chunks are 524,288 bytes, well short of the 4,000,000 announced. The server still
  // expects more and must keep the connection.
  for (int i = 0; i < 8; ++i) asio::write(*sender, asio::buffer(chunk));
  EXPECT_EQ(server_->activeConnections(), 1u);
  // Ends only the sending direction, which tells the server that the body is over while the client
  // can still read the rest of the refusal.
  sender->shutdown(tcp::socket::shutdown_send);
  std::string rest;
  boost::system::error_code ec;
  asio::read(*sender, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_NE((head + rest).find("Request body too large"), std::string::npos) << head + rest;
  EXPECT_TRUE(test::eventually([&] { return server_->activeConnections() == 0; }));
}

TEST_F(HttpServerTest, SlowClientIsCutOffAtTheReadDeadline) {
  // The head announces 50 bytes and 5 arrive, so the request stays unfinished until this deadline
  // passes.
  options_.admission.unfinishedDeadline = std::chrono::milliseconds(200);
  startServer();
  // Half a request, then silence: the server closes without an answer.
  EXPECT_EQ(raw_exchange(port_, "POST / HTTP/1.0\r\nContent-Length: 50\r\n\r\n{\"Req"), "");
}

TEST_F(HttpServerTest, ForwardedAddressCountsOnlyFromLoopbackAndWhenValid) {
  startServer();
  struct Case {
    std::string headers;
    const char* expected;
  } cases[] = {
      {"X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
      {"X-Forwarded-For:  192.168.5.20 \r\n", "192.168.5.20"},
      {"X-Forwarded-For: 198.51.100.7, 127.0.0.1\r\n", "127.0.0.1"},
      {"X-Forwarded-For: not-an-address\r\n", "127.0.0.1"},
      {"X-Real-IP: 198.51.100.8\r\n", "198.51.100.8"},
      {"X-Real-IP: 300.1.1.1\r\n", "127.0.0.1"},
      {"", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(port_, post(R"({"Request": "whoami"})", c.headers));
    EXPECT_NE(reply.find(std::string("\"Response\": \"") + c.expected + "\""), std::string::npos)
        << c.headers << reply;
  }
  // The arguments are the peer, X-Forwarded-For and X-Real-IP. A peer outside loopback is taken as
  // it is, whatever its headers claim.
  EXPECT_EQ(forwarded_client_address("192.168.5.20", "198.51.100.7", "198.51.100.8"), "192.168.5.20");
  // With an empty X-Forwarded-For the other header is used, and an IPv6 address is accepted too.
  EXPECT_EQ(forwarded_client_address("127.0.0.1", "", "::1"), "::1");
}

TEST_F(HttpServerTest, TheFrontsSessionTokenStandsOnlyWhereTheBodyGivesNone) {
  actions_.push_back(std::make_shared<LambdaAction>("tokenSeen", [](Request& r) {
    r.add_to_Response(Json{{"Response", r.command.contains("token") ? r.command["token"] : Json("none")}});
  }));
  // The server is given a reference to the dispatcher when it starts, so replacing it must come
  // before that.
  dispatcher_ = std::make_unique<InterpretInterface>([this] { return actions_; }, &tokens_);
  startServer();
  const std::string header = std::string(kForwardedSessionTokenHeader) + ": cookie-tok\r\n";
  // An empty or null token in the body counts as none, and the header fills in. A token of the
  // body's own wins over the header, and a header without a value adds nothing.
  struct Case {
    std::string body;
    std::string headers;
    const char* seen;
  } cases[] = {
      {R"({"Request": "tokenSeen"})", header, "\"cookie-tok\""},
      {R"({"Request": "tokenSeen", "token": ""})", header, "\"cookie-tok\""},
      {R"({"Request": "tokenSeen", "token": null})", header, "\"cookie-tok\""},
      {R"({"Request": "tokenSeen", "token": "own"})", header, "\"own\""},
      {R"({"Request": "tokenSeen"})", "", "\"none\""},
      {R"({"Request": "tokenSeen"})", std::string(kForwardedSessionTokenHeader) + ": \r\n", "\"none\""},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(port_, post(c.body, c.headers));
    EXPECT_NE(reply.find(std::string("\"Response\": ") + c.seen), std::string::npos) << c.body << c.headers << reply;
  }
}

TEST_F(HttpServerTest, AFileReplyThatFailsTellsTheFrontsForwardWhy) {
  startServer();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  // The number in this header lets the front ask later why precisely this forwarded request
  // failed.
  asio::write(socket, asio::buffer(post(R"({"Request": "fileSized"})", std::string(kForwardIdHeader) + ": 77\r\n")));
  FileWriter writer = writerSlot_.get_future().get();
  writer.write("12345");
  // Five of the ten announced bytes are written before the failure. The head has already gone out
  // with status 200, so the reason has to travel another way.
  writer.fail("instrument 630001 disconnected");
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  // Noted before the connection ended, so the front finds it on its cut.
  EXPECT_EQ(forward_failures().take("77").value_or("none"), "the file transfer failed: instrument 630001 disconnected");
  // Taking a reason removes it, so a second look finds nothing.
  EXPECT_FALSE(forward_failures().take("77"));
}

TEST_F(HttpServerTest, PagesOfOtherSitesAreJudgedAsRemoteCallers) {
  // A plain counter is enough: the action changes it before its reply is sent, and the test reads
  // it after the reply has come.
  int changes = 0;
  auto change = std::make_shared<LambdaAction>("changeSomething", [&changes](Request& r) {
    ++changes;
    r.add_to_Response(Json{{"Response", "changed"}});
  });
  // Needs no token from a local caller but does from a remote one, so whether the action runs
  // shows how the caller was judged.
  change->tokenRequire(L::requireOnWifi);
  actions_.push_back(change);
  dispatcher_ = std::make_unique<InterpretInterface>([this] { return actions_; }, &tokens_);
  startServer();
  const std::string token = tokens_.generate_token();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string command = R"({"Request": "changeSomething"})";
  const std::string signedIn = R"({"Request": "changeSomething", "token": ")" + token + "\"}";
  // A form post is something a browser sends to another site without asking first, so it must be
  // judged by its headers like any other request.
  const std::string form = "payload=%7B%22Request%22%3A%22changeSomething%22%7D";
  struct Case {
    std::string body;
    std::string headers;
    bool runs;
  } cases[] = {
      {command, "", true},
      {command, "Origin: " + own + "\r\nSec-Fetch-Site: same-origin\r\n", true},
      {command, "Origin: http://localhost:" + std::to_string(port_) + "\r\n", true},
      {command, "Sec-Fetch-Site: same-site\r\n", true},
      {command, "Origin: http://127.0.0.1:1\r\nContent-Type: text/plain\r\n", false},
      {command, "Origin: null\r\n", false},
      {command, "Origin: http://evil.example:" + std::to_string(port_) + "\r\n", false},
      {command, "Sec-Fetch-Site: cross-site\r\n", false},
      {command, "Origin: https://evil.example\r\nX-Forwarded-For: 192.168.5.20\r\n", false},
      {form, "Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n", false},
      {form, "Content-Type: application/x-www-form-urlencoded\r\n", true},
      {signedIn, "Origin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n", true},
  };
  for (const auto& c : cases) {
    const int before = changes;
    std::string reply = raw_exchange(port_, post(c.body, c.headers));
    // Counts what the action did and does not rely on the reply: a refused command must not have
    // run at all.
    EXPECT_EQ(changes - before, c.runs ? 1 : 0) << c.headers << reply;
    if (!c.runs) {
      EXPECT_NE(reply.find("Invalid or missing token"), std::string::npos) << c.headers << reply;
    }
    // Without this header a browser keeps the reply from the page of another site, even when the
    // command ran.
    EXPECT_EQ(reply.find("Access-Control-Allow-Origin"), std::string::npos) << reply;
  }
}

TEST_F(HttpServerTest, CompleteFileIsSentAtOnce) {
  startServer();
  std::string reply = raw_exchange(port_, post(R"({"Request": "fileNow"})"));
  // No length is given in the head, so the end of the connection marks the end of the file.
  EXPECT_EQ(without_date(reply), kHead200 +
                                     "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"now.txt\"\r\n"
                                     "Cache-Control: no-cache\r\nConnection: close\r\n\r\none,two");
  EXPECT_TRUE(env_.log.has_prefix(Level::Info, "breaking loop download"));
}

TEST_F(HttpServerTest, FileWhoseChunksArriveLate) {
  startServer();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  std::string received;
  FileWriter writer = ask_late_file(socket, received);
  // The plain name replaces the letter with one underscore, although it takes two bytes in UTF-8,
  // and escapes the quotes. The second form keeps the full name in percent-encoded UTF-8.
  EXPECT_NE(received.find("Content-Disposition: attachment; filename=\"Mess_ng \\\"1\\\".txt\"; "
                          "filename*=UTF-8''Mess%C3%BCng%20%221%22.txt\r\n"),
            std::string::npos)
      << received;
  const std::size_t head = received.find("\r\n\r\n") + 4;
  // Each chunk must reach the client before the next is written. A server that held chunks back
  // until `finish()` would leave the inner loop waiting.
  for (const std::string chunk : {"first-", "second-", "third"}) {
    writer.write(chunk);
    std::string expected = received.substr(0, head);
    while (received.size() < head || received.substr(head).find(chunk) == std::string::npos) {
      char buffer[256];
      std::size_t got = socket.read_some(asio::buffer(buffer));
      received.append(buffer, got);
    }
  }
  writer.finish();
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  EXPECT_EQ(received.substr(head), "first-second-third");
}

TEST_F(HttpServerTest, FileEndsWhenItsProducerDiesWithoutFinishing) {
  startServer();
  // The exchange returns only when the file ends, and that takes the producer below, so it has to
  // run on a thread of its own.
  auto done = std::async(std::launch::async, [&] { return raw_exchange(port_, post(R"({"Request": "fileLate"})")); });
  {
    FileWriter writer = writerSlot_.get_future().get();
    writer.write("partial");
  }  // the producer ends here without finish()
  std::string reply = done.get();
  // No length was announced, so the client gets the bytes written so far and an ordinary end.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "partial");
}

// A length known before the first byte goes into the head; a producer that
// fails ends the reply at once, short of that length, so the client sees
// the cut. Announced bytes are never passed.
TEST_F(HttpServerTest, AFileOfKnownLengthEndsShortWhenItsProducerFails) {
  // `body` is what the client must receive, and it also decides how the producer ends: only cases
  // with all ten bytes call `finish()`.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool fail;
    std::string body;
    std::string logged;  // the error line, empty for none
  };
  // With 10 bytes announced, "extra" is dropped without an error line. Stopping after 4 is an
  // error even if the producer reports none, and then the line names both counts.
  const std::vector<Case> cases = {
      {"whole", {"0123", "456789"}, false, "0123456789", ""},
      {"failed", {"0123"}, true, "0123", "the file transfer failed: link dropped"},
      {"ended early", {"0123"}, false, "0123", "the file ended after 4 of 10 bytes"},
      {"more than announced", {"0123456789", "extra"}, false, "0123456789", ""},
  };
  startServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round has used up the promise. The new one must be there before the request
    // starts, because the action sets it from the server's thread.
    writerSlot_ = std::promise<FileWriter>();
    env_.log.clear();
    auto done = std::async(std::launch::async, [&] { return raw_exchange(port_, post(R"({"Request": "fileSized"})")); });
    {
      FileWriter writer = writerSlot_.get_future().get();
      for (const auto& chunk : c.chunks) writer.write(chunk);
      // Without `fail` or `finish` the writer simply ends with this block, which is the "ended
      // early" case.
      if (c.fail) writer.fail("link dropped");
      else if (c.body.size() == 10) writer.finish();
    }
    const std::string reply = done.get();
    // The head was sent before the outcome was known, so it promises 10 bytes in the short cases
    // as well.
    EXPECT_NE(reply.find("\r\nContent-Length: 10\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(env_.log.count_containing("Error handling request"), c.logged.empty() ? 0 : 1);
    if (!c.logged.empty()) {
      EXPECT_EQ(env_.log.count_containing(c.logged), 1);
    }
  }
}

// A client that leaves while nothing is sent is noticed at the next look,
// so the producer can stop and free what it holds.
TEST_F(HttpServerTest, AClientGoneWhileNothingIsSentCancelsTheFile) {
  startServer();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  std::string received;
  FileWriter writer = ask_late_file(socket, received);
  EXPECT_FALSE(writer.cancelled());
  // With no file bytes to send, no write can fail and reveal the departure. The server has to look
  // at the connection by itself.
  socket.close();
  EXPECT_TRUE(test::eventually([&] { return writer.cancelled(); }));
}

// A producer faster than its client waits once 2 MiB wait, instead of
// holding the whole file.
TEST(FileStream, AProducerWaitsWhileTheTransportIsBehind) {
  // Used without a server: the test takes the place of the transport and decides when chunks are
  // taken.
  auto stream = std::make_shared<FileStream>();
  std::atomic<int> written{0};
  std::thread producer([&, writer = FileWriter(stream)]() mutable {
    for (int i = 0; i < 4; ++i) {
      writer.write(std::string(1 << 20, 'x'));
      // Counted after the write returns, so the value stays at 2 while the third write is blocked.
      ++written;
    }
    writer.finish();
  });
  EXPECT_TRUE(test::eventually([&] { return written.load() == 2; }));
  // The third write waits until these two are taken.
  auto first = stream->take(std::chrono::milliseconds(0));
  // Two chunks of 1 MiB reach the bound of 2 MiB. A third one here would mean that the producer
  // had not been held.
  EXPECT_EQ(first.chunks.size(), 2u) << "wrote past the bound";
  std::size_t taken = 2u << 20;
  // The chunks are added up before `ready` is looked at, because the look that reports the end may
  // bring the last chunks with it.
  for (;;) {
    auto look = stream->take(std::chrono::milliseconds(50));
    for (const auto& chunk : look.chunks) taken += chunk.size();
    if (look.ready) break;
  }
  producer.join();
  EXPECT_EQ(taken, 4u << 20);
  // A cancelled stream never holds its producer.
  auto gone = std::make_shared<FileStream>();
  std::thread stuck([writer = FileWriter(gone)]() mutable {
    for (int i = 0; i < 4; ++i) writer.write(std::string(1 << 20, 'x'));
  });
  gone->cancel();
  // The return of this call is the check: four writes pass the bound with nobody taking, and would
  // block for good on a stream that was not cancelled.
  stuck.join();
}

TEST_F(HttpServerTest, StartWhileServingAndRestartOnNewPort) {
  int next = test::free_tcp_port();
  startServer([&] { return next; });
  // Starting a server that already serves changes nothing, not even the port. The chooser's new
  // port is used from the restart on.
  server_->start(next);
  EXPECT_EQ(server_->port(), port_);
  server_->restart();
  EXPECT_EQ(server_->port(), next);
  EXPECT_NE(raw_exchange(next, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
  server_->stop();
  EXPECT_FALSE(server_->serving());
  // A second stop must be harmless, and the start after it comes back on the last port used.
  server_->stop();
  server_->start();
  EXPECT_TRUE(server_->serving());
  EXPECT_EQ(server_->port(), next);
}

TEST_F(HttpServerTest, RestartFromInsideARequestStillAnswersIt) {
  int next = test::free_tcp_port();
  startServer([&] { return next; });
  // The restart cannot wait for all requests to end, since the one that asked for it is among
  // them. The reply still has to arrive over the old connection.
  std::string reply = raw_exchange(port_, post(R"({"Request": "restartServer"})"));
  EXPECT_NE(reply.find("\"moved\""), std::string::npos) << reply;
  EXPECT_EQ(server_->port(), next);
  EXPECT_NE(raw_exchange(next, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
}

TEST_F(HttpServerTest, StartStopRestartFromManyThreads) {
  // The chooser gives the same port each time, so every restart must have freed it before it
  // listens again.
  startServer([&] { return port_; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // One thread each restarts, stops, starts and sends requests. The order is left to chance,
        // and the test passes if nothing hangs or crashes and the server works afterwards.
        if (t == 0) server_->restart();
        if (t == 1) server_->stop();
        if (t == 2) server_->start();
        if (t == 3) raw_exchange_or_nothing(port_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Whether the last call was a stop is unknown, so the server is brought to a known state before
  // it is checked.
  server_->start();
  ASSERT_TRUE(server_->serving());
  EXPECT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
}

TEST_F(HttpServerTest, ChooserFailureLeavesTheServerStopped) {
  // The first start does not ask the chooser, so it succeeds and the exception appears on the
  // restart.
  startServer([]() -> int { throw std::runtime_error("No available ports found"); });
  EXPECT_THROW(server_->restart(), std::runtime_error);
  // The old port is given up before a new one is chosen, so a failing chooser leaves nothing to
  // fall back on.
  EXPECT_FALSE(server_->serving());
}

TEST_F(HttpServerTest, PortInUseLeavesTheServerStopped) {
  startServer();
  ClientCommunication second(port_, *dispatcher_, options_);
  // A port in use is not reported by an exception, so a caller has to ask `serving()`.
  second.initialize();
  EXPECT_FALSE(second.serving());
}

// --- TLS ---------------------------------------------------------------

void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::filesystem::create_directories(cert.parent_path());
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ASSERT_NE(pkey, nullptr);
  X509* x509 = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  // Valid from a minute ago for an hour, so a small difference between clock readings does not
  // make it invalid.
  X509_gmtime_adj(X509_getm_notBefore(x509), -60);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_set_pubkey(x509, pkey);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same, so the certificate is self-signed and a client can trust it
  // by loading this very file.
  X509_set_issuer_name(x509, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
  // The client checks the address it connected to against this entry.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x509, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers all that was set before it, so it must come after the extension and the
  // public key.
  X509_sign(x509, pkey, EVP_sha256());
  FILE* f = std::fopen(cert.c_str(), "wb");
  PEM_write_X509(f, x509);
  std::fclose(f);
  f = std::fopen(key.c_str(), "wb");
  // Written without a cipher, so the server can load the key without a pass phrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x509);
  EVP_PKEY_free(pkey);
}

std::string tls_exchange(int port, const std::filesystem::path& trusted, const std::string& bytes) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The server's own certificate is the only one loaded, so the handshake succeeds with just the
  // server that presents it.
  ctx.load_verify_file(trusted.string());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(bytes));
  std::string reply;
  boost::system::error_code ec;
  // However the server ends the TLS stream, the error lands in `ec` and the bytes received so far
  // are returned.
  asio::read(stream, asio::dynamic_buffer(reply), ec);
  return reply;
}

TEST_F(HttpServerTest, HttpsWithCertificateMadeNow) {
  // The files have to exist before the server starts, since their presence decides between HTTPS
  // and plain HTTP.
  make_certificate(options_.certFile, options_.keyFile);
  startServer();
  EXPECT_TRUE(server_->usesTls());
  std::string reply = tls_exchange(port_, options_.certFile, post(R"({"Request": "getVersion"})"));
  EXPECT_EQ(without_date(reply), kHead200 + "Content-type: application/json\r\n\r\n" +
                                     R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})");
  EXPECT_TRUE(env_.log.has_prefix(Level::Info, "Starting TCP server with SSL"));
}

TEST_F(HttpServerTest, OneCertificateFileMeansPlainHttp) {
  make_certificate(options_.certFile, options_.keyFile);
  // A certificate without its key cannot serve TLS, and the server then falls back to plain HTTP
  // instead of refusing to start.
  std::filesystem::remove(options_.keyFile);
  startServer();
  EXPECT_FALSE(server_->usesTls());
  EXPECT_TRUE(env_.log.has_prefix(Level::Info, "Starting TCP server without SSL"));
  EXPECT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
}

TEST_F(HttpServerTest, FailedTlsSetUpFreesThePortAndStartWorksLater) {
  make_certificate(options_.certFile, options_.keyFile);
  test::write_file(options_.keyFile, "not a key");
  port_ = test::free_tcp_port();
  // Built by hand because `startServer` asserts that the server serves, which must fail here. The
  // chooser returns the same port, so the later start also shows that the failed attempt let go of
  // it.
  server_ = std::make_unique<ClientCommunication>(port_, *dispatcher_, options_, [&] { return port_; });
  server_->initialize();
  EXPECT_FALSE(server_->serving());
  server_->restart();  // must not wait for a serve loop that never ran
  EXPECT_FALSE(server_->serving());
  // Writes a new certificate and a new key together, as the two must match.
  make_certificate(options_.certFile, options_.keyFile);
  server_->start();
  ASSERT_TRUE(server_->serving());
  EXPECT_NE(tls_exchange(port_, options_.certFile, post(R"({"Request": "getVersion"})")).find("1.2.3"),
            std::string::npos);
}

// Texts of about `size` bytes in the reply form's separators, by shape.
std::string numbered_list(const char* open, const std::string& prefix, const std::string& suffix, const char* close,
                          std::size_t size) {
  // Counting from 1000000 keeps the items at one width and makes each distinct, which the map of
  // many keys needs. The extra 1 in the size check leaves room for the closing bracket.
  std::string text = open;
  for (std::size_t i = 0;; ++i) {
    std::string item = (i ? ", " : "") + prefix + std::to_string(1000000 + i) + suffix;
    if (text.size() + item.size() + 1 > size) break;
    text += item;
  }
  return text + close;
}

std::string repeated_text(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

std::string repeated_list(const std::string& item, std::size_t size) {
  // The 3 in the loop stands for the comma and blank before an item and the closing bracket at the
  // end. The first item is always included, even where it alone passes the size.
  std::string text = "[" + item;
  while (text.size() + item.size() + 3 <= size) text += ", " + item;
  return text + "]";
}

// Every shape of a body at the size bound costs about what its bytes cost:
// each is answered (echoed, or refused past the count of objects and lists
// like a body nested too deep) while another caller keeps being served.
TEST_F(HttpServerTest, HostileShapesAtTheBodyBoundAreAnsweredWhileAnotherCallerIsServed) {
  startServer();
  // The 64 bytes leave room for what is wrapped around the filler: at most 46 bytes, for a text
  // with its quotes, the inner map and the request itself.
  const std::size_t room = kMaxRequestBodyBytes - 64;
  // With the request, its "Params" map and the outer list around it this makes 63 levels. That is
  // within the 64 allowed, so the body is refused for its number of lists and not for its depth.
  const std::string deep = std::string(60, '[') + std::string(60, ']');
  struct Case {
    const char* label;
    std::string params;  // the request's "Params"
    bool echoed;         // else refused
  } cases[] = {
      {"one array of texts", "{\"x\": " + numbered_list("[", "\"k", "\"", "]", room) + "}", true},
      {"one map of many keys", numbered_list("{", "\"k", "\": 0", "}", room), true},
      {"many small maps", "{\"x\": " + repeated_list("{}", room) + "}", false},
      {"deep lists", "{\"x\": " + repeated_list(deep, room) + "}", false},
      {"one long text", "{\"x\": \"" + std::string(room, 'x') + "\"}", true},
      {"many escapes", "{\"x\": \"" + repeated_text("\\u00e9", room / 6) + "\"}", true},
      {"many numbers", "{\"x\": " + repeated_list("1.5", room) + "}", true},
  };
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<long long> longestMs{0};
  std::thread other([&] {
    while (!done) {
      const auto started = std::chrono::steady_clock::now();
      const std::string reply = raw_exchange(port_, post(R"({"Request": "getVersion"})"));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (reply.find(R"("Response": "1.2.3")") != std::string::npos) ++served;
      // A separate read and write on the atomic is enough, as this thread alone changes the value.
      longestMs = std::max<long long>(longestMs, ms.count());
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body = "{\"Request\": \"echoParams\", \"Params\": " + c.params + "}";
    ASSERT_LE(body.size(), kMaxRequestBodyBytes);
    env_.log.clear();
    const int servedBefore = served;
    const std::string reply = without_date(raw_exchange_from("127.0.0.60", port_, post(body)));
    if (c.echoed) {
      EXPECT_EQ(reply.rfind(kHead200, 0), 0u) << reply.substr(0, 200);
      // The filler is built with the same separators and escapes that replies use, so it must come
      // back byte for byte.
      EXPECT_NE(reply.find("\"Status\": \"ok\", \"Response\": " + c.params + "}"), std::string::npos);
    } else {
      EXPECT_EQ(reply, kReply500);
      EXPECT_TRUE(env_.log.has_prefix(Level::Error,
                                      "Error handling request: No payload received (the body is not valid JSON: at byte "));
    }
    // One more good answer has to arrive after this case began, which shows that the large body
    // did not stop the server for others.
    EXPECT_TRUE(test::eventually([&] { return served > servedBefore; }, std::chrono::seconds(30)));
  }
  // Must be set before the join, because the other thread loops until it sees it.
  done = true;
  other.join();
  EXPECT_LT(longestMs, 10000);  // generous: the other caller is never held up for long
}

TEST_F(HttpServerTest, EveryUnreadableBodyIsAParseFailure) {
  startServer();
  // Deep enough that a parser calling itself for each level could run out of stack, so the depth
  // has to be bounded while reading.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  const std::string versionReply = R"({"Request": "getVersion", "Status": "ok", "Response": "1.2.3"})";
  // The third case is answered: as JSON its number does not fit a double, but read as a form it
  // holds a valid payload. In the nested payload the 65th bracket passes the limit of 64 levels,
  // and the position counts from the start of the field's value.
  struct Case {
    const char* label;
    std::string body;
    std::string reply;  // empty: status 500
    const char* logged;
  } cases[] = {
      {"nested past the bound", R"({"Request": "getVersion", "x": )" + deep + "}", "",
       "Error handling request: No payload received"},
      {"number beyond a double", R"({"Request": "getVersion", "x": 1e999})", "",
       "Error handling request: No payload received"},
      {"number beyond a double, then the form field", "1e999&payload=%7B%22Request%22%3A+%22getVersion%22%7D",
       versionReply, nullptr},
      {"payload nested past the bound", "payload=" + std::string(100, '['), "",
       "Error handling request: The payload is not valid JSON (at byte 65: nesting deeper than 64 levels)"},
      {"payload number beyond a double", "payload=%7B%22Request%22%3A+%22getVersion%22%2C+%22x%22%3A+621e308%7D", "",
       "Error handling request: The payload is not valid JSON (number out of range)"},
  };
  // Each from an address of its own, as one caller's repeats are counted, not written.
  int source = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.log.clear();
    const std::string reply =
        without_date(raw_exchange_from("127.0.2." + std::to_string(source++), port_, post(c.body)));
    if (c.reply.empty()) {
      EXPECT_EQ(reply, kReply500);
    } else {
      EXPECT_EQ(reply, kHead200 + "Content-type: application/json\r\n\r\n" + c.reply);
    }
    if (c.logged) {
      EXPECT_TRUE(env_.log.has_prefix(Level::Error, c.logged)) << env_.log.all().substr(0, 2000);
    }
    // Asked after each case, so a body that damages the server is found at once and under its own
    // label.
    EXPECT_EQ(without_date(raw_exchange(port_, post(R"({"Request": "getVersion"})"))),
              kHead200 + "Content-type: application/json\r\n\r\n" + versionReply);
  }
}

// What an idle connection gets once the server closes it: nothing.
bool closed_unanswered(tcp::socket& socket) {
  // Blocks until the server closes, so call it only when that is due. A reset is accepted as well
  // as an orderly end, as long as no byte arrived.
  std::string rest;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(rest), ec);
  return rest.empty() && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

TEST_F(HttpServerTest, AFullDoorClosesTheOldestUnfinishedConnectionForANewOne) {
  options_.admission = AdmissionLimits{5, 2, 2, std::chrono::seconds(60)};  // the idle ones stay until closed
  std::promise<void> release;
  // Five handlers wait for the same signal, which a shared future allows and a plain one does not.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};  // requests read whole and being handled
  // Registered before the server starts, like the fixture's own actions.
  dispatcher_->appendAction(std::make_shared<LambdaAction>("hold", [released, &holding](Request& r) {
    ++holding;
    released.wait();
    r.add_to_Response(Json{{"Response", "held"}});
  }));
  startServer();
  const std::string ask = post(R"({"Request": "getVersion"})");
  auto served = [&](const std::string& from) { return raw_exchange_from(from, port_, ask).find("1.2.3") != std::string::npos; };
  asio::io_context ioc;

  // Past its own bound an address loses its own oldest unfinished one.
  auto first = idle_connection(ioc, port_, "127.0.0.2");
  auto second = idle_connection(ioc, port_, "127.0.0.2");
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 2; }));
  // The third connection from this address passes its bound of 2, so `first` is closed although
  // the door has room for five.
  EXPECT_TRUE(served("127.0.0.2"));
  EXPECT_TRUE(closed_unanswered(*first));
  // The served connection has left its place (its thread may end a moment
  // after the reply), so only `second` holds one.
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 1; }));
  // Past the remote share (3 of 5) a remote newcomer closes the oldest remote one.
  auto third = idle_connection(ioc, port_, "127.0.0.3");
  auto fourth = idle_connection(ioc, port_, "127.0.0.4");
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 3; }));
  // `second`, `third` and `fourth` fill the remote share of 5 - 2 = 3, so this newcomer costs
  // `second` its place.
  EXPECT_TRUE(served("127.0.0.5"));
  EXPECT_TRUE(closed_unanswered(*second));
  EXPECT_EQ(server_->evictedConnections(), 2u);
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 2; }));  // `third` and `fourth`

  // Requests read whole are never closed for a newcomer: five held ones fill
  // the door (the remote ones close the two idle ones), and the next caller,
  // local or remote, gets 503.
  std::vector<std::future<std::string>> held;
  // Three remote and two local callers make exactly five. The remote share holds three, so the
  // idle `third` and `fourth` must both give way.
  for (const char* from : {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.1", "127.0.0.1"}) {
    held.push_back(std::async(std::launch::async, [&, from] {
      return raw_exchange_from(from, port_, post(R"({"Request": "hold"})"));
    }));
  }
  // Both conditions are needed: the first says that the held requests were read whole, the second
  // that the closed idle connections have left the count.
  ASSERT_TRUE(test::eventually([&] { return holding.load() == 5 && server_->activeConnections() == 5; }));
  EXPECT_TRUE(closed_unanswered(*third));
  EXPECT_TRUE(closed_unanswered(*fourth));
  for (const char* from : {"127.0.0.1", "127.0.0.9"}) {
    EXPECT_EQ(raw_exchange_from(from, port_, ask).rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << from;
  }
  EXPECT_EQ(server_->refusedConnections(), 2u);
  EXPECT_TRUE(env_.log.has_prefix(Level::Warning, "HTTP connections at their bound")) << env_.log.all();
  // Lets the waiting handlers go. Until then the door stays full, so the refusals have to be
  // checked before it.
  release.set_value();
  for (auto& reply : held) EXPECT_NE(reply.get().find("held"), std::string::npos);
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 0; }));
  EXPECT_TRUE(served("127.0.0.2"));
}

TEST_F(HttpServerTest, IdleConnectionsEndAtTheReadDeadline) {
  options_.admission.unfinishedDeadline = std::chrono::milliseconds(300);
  // Raised to 3 so that the three idle connections fit side by side and end by the deadline, not
  // by making room for each other.
  options_.admission.maxPerRemoteAddress = 3;
  startServer();
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(idle_connection(ioc, port_, "127.0.0.2"));
  // The peak is checked because the first connection may already have ended by the time of a look
  // at the current count.
  ASSERT_TRUE(test::eventually([&] { return server_->peakConnections() == 3; }));
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 0; }));
  for (auto& socket : idle) {
    std::string rest;
    boost::system::error_code ec;
    asio::read(*socket, asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  EXPECT_NE(raw_exchange_from("127.0.0.2", port_, post(R"({"Request": "getVersion"})")).find("1.2.3"),
            std::string::npos);
}

TEST_F(HttpServerTest, AcceptRecoversWhenDescriptorsRunOut) {
  if (test::kTypeCheckNeedsDescriptors) GTEST_SKIP() << test::kTypeCheckNeedsDescriptorsReason;
  options_.acceptRetryFirst = std::chrono::milliseconds(40);
  options_.acceptRetryMax = std::chrono::milliseconds(200);
  startServer();
  // Served once first, and that connection wholly gone: the sanitizers
  // check each kind of object once, and a check needs a descriptor.
  const std::size_t before = test::open_descriptor_count();
  ASSERT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
  ASSERT_TRUE(
      test::eventually([&] { return server_->activeConnections() == 0 && test::open_descriptor_count() == before; }));
  asio::io_context ioc;
  tcp::socket client(ioc);
  // The client needs a descriptor of its own, so it is opened before they run out.
  client.open(tcp::v4());
  {
    test::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    const auto start = std::chrono::steady_clock::now();
    // Connecting works without the server's help: the kernel completes it and queues the
    // connection until it can be accepted.
    client.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
    asio::write(client, asio::buffer(post(R"({"Request": "getVersion"})")));
    ASSERT_TRUE(test::eventually([&] { return server_->failedAccepts() >= 3; }));
    // Retried after growing pauses (40 + 80 ms at least), never in a spin.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    // Retrying without pauses would have counted far more failures in the same time.
    EXPECT_LT(server_->failedAccepts(), 20u);
  }
  std::string reply;
  boost::system::error_code ec;
  // The descriptors are free again after the block, and the connection that waited in the queue is
  // accepted and answered.
  asio::read(client, asio::dynamic_buffer(reply), ec);
  EXPECT_NE(reply.find("1.2.3"), std::string::npos) << reply;
  EXPECT_TRUE(env_.log.has_prefix(Level::Error, "HTTP API server accept failed:")) << env_.log.all();
  EXPECT_TRUE(server_->serving());
}

// A program the service starts (posix_spawn keeps every descriptor not marked
// close-on-exec) must not hold a client's connection open past its end.
TEST_F(HttpServerTest, ConnectionsAreNotInheritedByProgramsStartedMeanwhile) {
  options_.admission.unfinishedDeadline = std::chrono::seconds(60);
  startServer();
  asio::io_context ioc;
  auto idle = idle_connection(ioc, port_, "127.0.0.2");
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 1; }));
  // Client and server share this process, so the server's end is found among its own descriptors
  // by the client's address.
  const auto serverEnds = test::server_ends_of(idle->local_endpoint());
  ASSERT_EQ(serverEnds.size(), 1u);
  // The flag is read on the server's end, since that is the descriptor a started program would
  // otherwise keep.
  EXPECT_NE(::fcntl(serverEnds[0], F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(HttpServerTest, StoppingTheServerEndsConnectionsThatStillWait) {
  // Twice as long as the wait below, so a stop that returns in time cannot be due to the deadline.
  options_.admission.unfinishedDeadline = std::chrono::seconds(120);
  startServer();
  asio::io_context ioc;
  auto halfSent = idle_connection(ioc, port_, "127.0.0.2");
  asio::write(*halfSent, asio::buffer(std::string("POST / HTTP/1.0\r\nContent-Length: 50\r\n\r\n{\"Req")));
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 1; }));
  // Well before the read deadline: the wait is cut short, nothing answered.
  auto stopped = std::async(std::launch::async, [this] { server_.reset(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::string rest;
  boost::system::error_code ec;
  asio::read(*halfSent, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");
}

// The kernel's number of the thread that serves a request.
class HttpThreadTest : public HttpServerTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the dispatcher to which the action is added.
    HttpServerTest::SetUp();
    dispatcher_->appendAction(std::make_shared<LambdaAction>("threadId", [](Request& r) {
      r.add_to_Response(Json{{"Response", static_cast<long>(gettid())}});
    }));
  }
  long servingThread() {
    const std::string reply = raw_exchange(port_, post("{\"Request\": \"threadId\"}"));
    std::smatch found;
    // Gives -1 when the reply holds no number, which the callers rule out by asserting a value
    // above 0.
    if (!std::regex_search(reply, found, std::regex("\"Response\": (\\d+)"))) return -1;
    return std::stol(found[1]);
  }
};

// Linux lists the live threads of a process in this directory, one entry for each.
bool thread_exists(long tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

TEST_F(HttpThreadTest, ALaterConnectionIsServedByTheThreadOfAnEndedOne) {
  startServer();
  // The first connection's thread waits for the next one once it has left.
  long previous = servingThread();
  ASSERT_GT(previous, 0);
  // Compares each request with the one before and not with the first, because a thread may still
  // be leaving its old connection when the next one arrives and another is then used.
  EXPECT_TRUE(test::eventually([&] {
    const long next = servingThread();
    const bool same = next == previous;
    previous = next;
    return same;
  }));
}

TEST_F(HttpThreadTest, WaitingThreadsEndWithTheServerAndAfterTheirWait) {
  options_.threadReuseWait = std::chrono::milliseconds(20);
  startServer();
  const long waitedOut = servingThread();
  ASSERT_GT(waitedOut, 0);
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(waitedOut); }));

  // A wait of an hour cannot run out during the test, so the thread's end below must come from the
  // server's.
  options_.threadReuseWait = std::chrono::hours(1);
  startServer();
  // Two requests in a row on one thread: that thread waits between them.
  long kept = servingThread();
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(test::eventually([&] {
    const long next = servingThread();
    const bool same = next == kept;
    kept = next;
    return same;
  }));
  server_.reset();
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(kept); }));
}

// One host's IPv6 addresses are one caller: 64 silent connections from 64
// addresses of one /64 share that caller's bound of 4 places, while an
// address of another /64 is a caller of its own. The addresses live on the
// loopback of a network namespace this test's thread makes for itself (a
// socket stays in the namespace it was made in).
TEST_F(HttpServerTest, AddressesOfOneIPv6Slash64AreOneCallerForTheBound) {
  options_.bindAddress = "::";
  // The door has 256 places and no local share, so the bound of 4 for one caller is the only one
  // that can close anything here.
  options_.admission = AdmissionLimits{256, 0, 4, std::chrono::milliseconds(5000)};
  std::string skipped;
  // Leaving the network namespace affects only the calling thread, so the rest of the test program
  // keeps its network.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = "no network namespace can be made here";
      return;
    }
    // In a new namespace the loopback is down and has to be brought up. `nodad` skips the check
    // for duplicate addresses, so each address can be used at once.
    std::string setUp = "ip link set lo up";
    for (int i = 1; i <= 64; ++i) setUp += " && ip -6 addr add fd00::" + std::to_string(i) + "/64 dev lo nodad";
    setUp += " && ip -6 addr add fd00:0:0:1::1/64 dev lo nodad";
    // The shell is started from this thread and so works in the same namespace.
    if (std::system(setUp.c_str()) != 0) {
      skipped = "the addresses cannot be added";
      return;
    }
    // The listening socket must be made on this thread too, or the clients here could not reach
    // it.
    startServer();
    asio::io_context ioc;
    auto from = [&](const std::string& source) {
      auto socket = std::make_unique<tcp::socket>(ioc);
      socket->open(tcp::v6());
      socket->bind({asio::ip::make_address(source), 0});
      socket->connect({asio::ip::make_address("fd00::1"), static_cast<unsigned short>(port_)});
      return socket;
    };
    std::vector<std::unique_ptr<tcp::socket>> crowd;
    for (int i = 1; i <= 64; ++i) {
      crowd.push_back(from("fd00::" + std::to_string(i)));
      // Each is admitted (and others of its /64 closed) before the next comes.
      ASSERT_TRUE(test::eventually([&] { return server_->peakConnections() >= static_cast<std::size_t>(std::min(i, 4)); }));
      // The first four find room, and from the fifth on each newcomer closes one: after the tenth,
      // 6 have been closed.
      ASSERT_TRUE(test::eventually([&] { return server_->evictedConnections() >= static_cast<std::size_t>(std::max(0, i - 4)); }));
    }
    EXPECT_EQ(server_->evictedConnections(), 60u) << "the /64 holds 4 places, however many addresses it uses";
    EXPECT_TRUE(test::eventually([&] { return server_->activeConnections() == 4; }));
    auto other = from("fd00:0:0:1::1");
    EXPECT_TRUE(test::eventually([&] { return server_->activeConnections() == 5; }));
    EXPECT_EQ(server_->evictedConnections(), 60u) << "another /64 is another caller";
    server_.reset();
  });
  inside.join();
  // The skip has to be declared in the test's own function, so the thread leaves only its reason,
  // which is read after the join.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Replies far larger than a socket buffer, in one write of the head and body.
class HttpLargeReplyTest : public HttpServerTest {
 protected:
  void SetUp() override {
    HttpServerTest::SetUp();
    // 8 MiB is more than the sockets take at once, so the server has to write the reply in many
    // parts.
    dispatcher_->appendAction(std::make_shared<LambdaAction>("bigReply", [](Request& r) {
      r.add_to_Response(Json{{"Response", std::string(8 * 1024 * 1024, 'q')}});
    }));
  }
};

TEST_F(HttpLargeReplyTest, ArrivesWholeThroughManyPartialWrites) {
  startServer();
  asio::io_context ioc;
  auto client = idle_connection(ioc, port_, "127.0.0.2");
  asio::write(*client, asio::buffer(post(R"({"Request": "bigReply"})")));
  std::string reply;
  boost::system::error_code ec;
  char piece[16384];
  // Reading in small pieces frees a little room at a time, so the server's writes keep stopping
  // and going on.
  while (!ec) {
    std::size_t got = client->read_some(asio::buffer(piece), ec);
    reply.append(piece, got);
  }
  EXPECT_EQ(ec, asio::error::eof);
  const std::size_t bodyAt = reply.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  // Built with the server's own reply format, so the comparison finds lost, repeated or misplaced
  // bytes.
  const std::string expected =
      to_reply_text(Json{{"Request", "bigReply"}, {"Status", "ok"}, {"Response", std::string(8 * 1024 * 1024, 'q')}});
  // Not EXPECT_EQ on the texts: a difference would print megabytes.
  EXPECT_EQ(reply.size() - bodyAt - 4, expected.size());
  EXPECT_TRUE(reply.substr(bodyAt + 4) == expected) << reply.substr(0, bodyAt) << " ... " << reply.substr(reply.size() - 80);
}

TEST_F(HttpLargeReplyTest, AClientThatStopsReadingIsCutOffAtTheWriteDeadline) {
  options_.writeDeadline = std::chrono::milliseconds(200);
  startServer();
  asio::io_context ioc;
  auto client = idle_connection(ioc, port_, "127.0.0.2");
  // A small receive buffer and a client that does not read make the server's write stop long
  // before the 8 MiB are out.
  client->set_option(asio::socket_base::receive_buffer_size(4096));
  asio::write(*client, asio::buffer(post(R"({"Request": "bigReply"})")));
  // The current count is 0 before the connection is accepted as well, so the peak must first show
  // that it was there.
  ASSERT_TRUE(test::eventually([&] { return server_->peakConnections() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 0; }));
  EXPECT_TRUE(env_.log.has_prefix(Level::Error, "Error handling request: the client closed the connection"))
      << env_.log.all();
  EXPECT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
}

// A reader that stops holds its reply's bytes against the door's budget
// only until the write makes no progress for the deadline; meanwhile a
// reply that finds no room is refused with a clear text, a small one fits.
TEST_F(HttpLargeReplyTest, AStuckReaderHoldsTheBudgetOnlyUntilItsReplyMakesNoProgress) {
  // A budget of 12 MiB takes one reply of 8 MiB but not two, and 100 milliseconds is how long a
  // request waits for room.
  options_.memory = DoorMemory{12u << 20, std::chrono::milliseconds(100)};
  // Long enough that the stuck reply still holds the budget while the second
  // caller's reply is made beside it on a loaded machine.
  options_.writeDeadline = std::chrono::milliseconds(4000);
  startServer();
  asio::io_context ioc;
  auto stuck = idle_connection(ioc, port_, "127.0.0.2");
  stuck->set_option(asio::socket_base::receive_buffer_size(4096));
  asio::write(*stuck, asio::buffer(post(R"({"Request": "bigReply"})")));
  // Waits until the first reply is counted. A second request sent earlier might take the room
  // instead.
  ASSERT_TRUE(test::eventually([&] { return server_->memoryHeld() >= (8u << 20); }));

  const std::string refused = raw_exchange_from("127.0.0.3", port_, post(R"({"Request": "bigReply"})"));
  EXPECT_TRUE(refused.starts_with("HTTP/1.0 503")) << refused.substr(0, 200);
  EXPECT_NE(refused.find("Server busy: no memory left for this reply, try again shortly"), std::string::npos);
  EXPECT_TRUE(env_.log.has_prefix(Level::Error, "Error handling request: no memory left at the HTTP API for this reply"))
      << env_.log.all();
  EXPECT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos)
      << "a small reply fits beside the stuck one";

  // No byte taken for the deadline: dropped, and its bytes given back.
  ASSERT_TRUE(test::eventually([&] { return server_->activeConnections() == 0; }));
  // Everything must be given back: a remainder from each dropped reply would shrink the budget for
  // good.
  EXPECT_EQ(server_->memoryHeld(), 0u);
  EXPECT_LE(server_->memoryPeak(), std::size_t{12u << 20});
  // The same request that was refused above now succeeds, since the stuck reply's bytes are free
  // again.
  const std::string answered = raw_exchange_from("127.0.0.3", port_, post(R"({"Request": "bigReply"})"));
  EXPECT_TRUE(answered.starts_with("HTTP/1.0 200")) << answered.substr(0, 200);
  EXPECT_GT(answered.size(), std::size_t{8u << 20});
}

// Bodies that would pass the budget wait for room and are then refused
// unread; the bytes they would have taken are never read.
TEST_F(HttpServerTest, ABodyThatFindsNoRoomIsRefusedBeforeItIsRead) {
  // The budget is 256 KiB and the body above 512 KiB, so no amount of waiting makes room for it.
  options_.memory = DoorMemory{256u << 10, std::chrono::milliseconds(100)};
  startServer();
  const std::string body = "{\"Request\": \"echoParams\", \"Params\": \"" + std::string(512u << 10, 'a') + "\"}";
  const std::string reply = raw_exchange_from("127.0.0.2", port_, post(body));
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 503")) << reply.substr(0, 200);
  EXPECT_NE(reply.find("Server busy: no memory left for this request, try again shortly"), std::string::npos);
  // A peak below the budget shows that the body was turned away before its bytes were counted.
  EXPECT_LT(server_->memoryPeak(), std::size_t{256u << 10});
  EXPECT_NE(raw_exchange(port_, post(R"({"Request": "getVersion"})")).find("1.2.3"), std::string::npos);
}

}  // namespace
}  // namespace quillon
