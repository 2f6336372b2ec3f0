// The web front over real sockets on 127.0.0.1: routes and security
// headers, readiness, static files and traversal, page choice by caller and
// cookie, API forwarding with the sign-in cookie, the port fallback, TLS and
// the server's life.
#include <gtest/gtest.h>

#include <fstream>

#include "web/SignInCookie.h"
#include "web/WebTestSupport.h"
#include "support/ConnectionFlood.h"
#include "support/FakeClock.h"

namespace quillon::test {
namespace {

class WebFront : public ::testing::Test {
 protected:
  WebFront() { services_.api = upstream_.port(); }

  // Starts the front; `tweak` changes its settings first.
  int start(const std::function<void(WebAppSettings&)>& tweak = {}) {
    WebAppSettings s = web_settings(*cfg_.config, tokens_, data_.path());
    if (tweak) tweak(s);
    app_ = std::make_unique<WebApp>(std::move(s), services_);
    address_ = app_->run();
    return *app_->port();
  }
  int ready_front(const std::function<void(WebAppSettings&)>& tweak = {}) {
    int port = start(tweak);
    app_->set_manager_initialized();
    return port;
  }

  TestConfig cfg_;
  TokenManager tokens_;
  TempDir data_;
  UpstreamServer upstream_;
  FakeServices services_;
  std::unique_ptr<WebApp> app_;
  std::string address_;
};

// The page a reply shows, by an element only that page has.
std::string page_of(const HttpResult& r) {
  if (r.body.find("id=\"login-form\"") != std::string::npos) return "login";
  if (r.body.find("id=\"files-list\"") != std::string::npos) return "files";
  if (r.body.find("id=\"instruments\"") != std::string::npos) return "index";
  if (r.body.find("class=\"spinner\"") != std::string::npos) return "loading";
  return "?";
}

bool clears_cookie(const HttpResult& r) {
  for (const auto& c : r.all("Set-Cookie")) {
    if (c.rfind("token=;", 0) == 0 && c.find("Expires=Thu, 01 Jan 1970 00:00:00 GMT") != std::string::npos) return true;
  }
  return false;
}

TEST_F(WebFront, EveryReplyCarriesTheSecurityHeaders) {
  const int port = ready_front();
  struct Case {
    http::verb method;
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {http::verb::get, "/ready", 200},         {http::verb::get, "/nowhere", 404},
      {http::verb::delete_, "/", 405},          {http::verb::post, "/files", 405},
      {http::verb::get, "/static/css/app.css", 200}, {http::verb::get, "/static/missing.css", 404},
      {http::verb::get, "/favicon.png", 200},   {http::verb::head, "/api", 200},
      {http::verb::options, "/", 200},          {http::verb::get, "/", 200},
  };
  for (const auto& c : cases) {
    HttpCall call;
    call.method = c.method;
    call.target = c.target;
    HttpResult r = http_call(port, call);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.target;
  }
  EXPECT_EQ(http_get(port, "/favicon.png").header("Content-Type"), "image/png");
  HttpCall options;
  options.method = http::verb::options;
  EXPECT_EQ(http_call(port, options).header("Allow"), "GET, HEAD, OPTIONS, POST");
}

TEST_F(WebFront, ReadinessAndTheLoadingPageUntilTheCoreIsReady) {
  const int port = start();
  EXPECT_EQ(address_, "http://localhost:" + std::to_string(port));
  HttpResult probe = http_get(port, "/ready");
  EXPECT_EQ(probe.status, 500);
  EXPECT_EQ(probe.body, "Quillon is not ready");
  EXPECT_EQ(probe.header("Content-Type"), "text/html; charset=utf-8");
  for (const char* target : {"/", "/files"}) {
    HttpResult page = http_get(port, target);
    EXPECT_EQ(page_of(page), "loading") << target;
    EXPECT_NE(page.body.find("9.9.9.test"), std::string::npos);
    EXPECT_TRUE(page.all("Set-Cookie").empty()) << target;
  }
  app_->set_manager_initialized();
  EXPECT_EQ(http_get(port, "/ready").body, "Quillon is ready");
  // Stopped and started again: ready at once.
  app_->stop();
  address_ = app_->run();
  EXPECT_EQ(http_get(*app_->port(), "/ready").status, 200);
}

TEST_F(WebFront, TheApiPagesAreOneAndNeitherRedirects) {
  const int port = ready_front();
  HttpResult a = http_get(port, "/api");
  HttpResult b = http_get(port, "/api/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_NE(a.body.find("9.9.9.test"), std::string::npos);
}

TEST_F(WebFront, StaticFilesNeverLeaveTheStaticFolder) {
  // Assets of our own, with a link that points out of the static folder.
  TempDir assets;
  std::filesystem::copy(source_assets() / "templates", assets / "templates", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(assets / "static" / "css");
  write_file(assets / "static" / "css" / "app.css", "body{}");
  write_file(assets / "secret.txt", "secret");
  std::filesystem::create_symlink(assets / "secret.txt", assets / "static" / "out.txt");
  std::filesystem::create_directory_symlink(assets.path(), assets / "static" / "up");
  const int port = ready_front([&](WebAppSettings& s) { s.assets = assets.path(); });

  EXPECT_EQ(http_get(port, "/static/css/app.css").body, "body{}");
  EXPECT_EQ(http_get(port, "/static/css/app.css").header("Content-Type"), "text/css; charset=utf-8");
  for (const char* target :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/css/..%2f..%2fsecret.txt",
        "/static/%2E%2E%2Fsecret.txt", "/static/css/%2e%2e/%2e%2e/secret.txt", "/static/out.txt",
        "/static/up/secret.txt", "/static/css", "/static/", "/static/css//app.css", "/static/css/app.css%00",
        "/static/css\\..\\..\\secret.txt", "/static/%zz", "/static/./css/app.css"}) {
    HttpResult r = http_get(port, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
}

TEST_F(WebFront, PageChoiceByCallerClassAndCookie) {
  const std::string valid = tokens_.generate_token();
  struct Case {
    std::string caller;  // as the front sees the browser
    bool validCookie;
    std::string target;
    std::string page;
    bool clearing;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", false, "/", "index", true},      {"127.0.0.1", false, "/files", "files", true},
      {"127.0.0.1", true, "/", "index", false},      {"127.0.0.1", true, "/files", "files", false},
      {"192.168.5.20", false, "/", "index", true},   {"192.168.5.20", false, "/files", "login", false},
      {"192.168.5.1", false, "/files", "files", true}, {"203.0.113.7", false, "/", "login", false},
      {"203.0.113.7", false, "/files", "login", false}, {"203.0.113.7", true, "/", "index", false},
      {"203.0.113.7", true, "/files", "files", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.target + (c.validCookie ? " signed in" : ""));
    const int port = ready_front([&](WebAppSettings& s) { s.callerAddress = c.caller; });
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("Cookie", "other=1; token=" + (c.validCookie ? valid : std::string("stale")));
    HttpResult r = http_get(port, c.target, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(page_of(r), c.page);
    EXPECT_EQ(clears_cookie(r), c.clearing);
    app_.reset();
  }
}

TEST_F(WebFront, EveryPageOpensWithTheSharedHeadAndItsOwnTitle) {
  struct Case {
    std::string caller;
    bool ready;
    std::string target;
    std::string title;
    bool charts;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, "/", "Quillon", true},
      {"127.0.0.1", true, "/files", "Files · Quillon", false},
      {"127.0.0.1", true, "/api", "API · Quillon", false},
      {"203.0.113.7", true, "/", "Sign in · Quillon", false},
      {"127.0.0.1", false, "/", "Quillon is starting", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.target);
    const int port = c.ready ? ready_front([&](WebAppSettings& s) { s.callerAddress = c.caller; })
                             : start([&](WebAppSettings& s) { s.callerAddress = c.caller; });
    HttpResult r = http_get(port, c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind("<!doctype html>\n<html lang=\"en\">\n<head>\n", 0), 0u) << r.body.substr(0, 200);
    EXPECT_NE(r.body.find("<title>" + c.title + "</title>"), std::string::npos) << r.body.substr(0, 400);
    EXPECT_NE(r.body.find("<link rel=\"stylesheet\" href=\"/static/css/app.css\">\n</head>\n<body"),
              std::string::npos) << r.body.substr(0, 400);
    EXPECT_EQ(r.body.find("uPlot.min.css") != std::string::npos, c.charts);
    EXPECT_EQ(r.body.find("{{"), std::string::npos);
    app_.reset();
  }
}

TEST_F(WebFront, WithExternalLoginOffAnOutsideCallerIsAHotspotCaller) {
  TestConfig off(true);
  const int port = ready_front([&](WebAppSettings& s) {
    s.config = off.config.get();
    s.callerAddress = "203.0.113.7";
  });
  EXPECT_EQ(page_of(http_get(port, "/")), "index");
  EXPECT_EQ(page_of(http_get(port, "/files")), "login");
}

TEST_F(WebFront, AnExpiredTokenIsGoneAfterThePageLoadThatChecksIt) {
  test::FakeClock clock{1000.0};
  TokenManager clocked(clock.handle());
  const std::string token = clocked.generate_token();
  clock.advance(TokenManager::kTokenLifetimeSeconds + 1);
  const int port = ready_front([&](WebAppSettings& s) {
    s.tokens = &clocked;
    s.callerAddress = "203.0.113.7";
  });
  HttpResult r = http_get(port, "/", {{"Cookie", "token=" + token}});
  EXPECT_EQ(page_of(r), "login");
  EXPECT_TRUE(r.all("Set-Cookie").empty());  // a remote caller keeps its cookie
  EXPECT_FALSE(clocked.contains(token));
}

TEST_F(WebFront, ThePageValuesAreEscapedIntoThePage) {
  cfg_.config->edit([](Json& c) { c["app"]["label"] = "<script>alert(1)</script>\"'"; });
  const int port = ready_front();
  HttpResult r = http_get(port, "/");
  EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("&quot;websocketPort&quot;: 9876"), std::string::npos);
}

TEST_F(WebFront, ForwardingPassesTheBodyAsItCameAndTheCookieTokenBesideIt) {
  const int port = ready_front([](WebAppSettings& s) { s.callerAddress = "203.0.113.7"; });
  const std::vector<std::string> bodies = {
      R"({"Request": "getResults"})",
      R"({"Request": "getResults", "token": "own"})",
      R"({"Request":"x","Params":{"name":"é"}})",
      R"({"Request": "x", "Params": {"n": 1.50, "a": "\u00e9"}})",
      "not json at all",
      "[1, 2]",
  };
  for (const auto& body : bodies) {
    for (const bool signedIn : {true, false}) {
      std::vector<std::pair<std::string, std::string>> headers = {{"X-Forwarded-For", "6.6.6.6"}};
      if (signedIn) headers.emplace_back("Cookie", "token=cookie-tok");
      HttpResult r = http_post(port, body, headers);
      EXPECT_EQ(r.status, 200) << body;
      auto seen = upstream_.last();
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->body, body);
      EXPECT_EQ(seen->headers["x-forwarded-for"], "203.0.113.7");
      EXPECT_EQ(seen->headers["x-real-ip"], "203.0.113.7");
      EXPECT_EQ(seen->headers["content-type"], "application/json");
      EXPECT_EQ(seen->headers.count("cookie"), 0u);
      if (signedIn) {
        EXPECT_EQ(seen->headers["x-quillon-session-token"], "cookie-tok") << body;
      } else {
        EXPECT_EQ(seen->headers.count("x-quillon-session-token"), 0u) << body;
      }
    }
  }
}

TEST_F(WebFront, ForwardedRepliesKeepTheirStatusAndLoseHopHeadersAndCookies) {
  const int port = ready_front();
  UpstreamServer::Answer answer;
  answer.status = 418;
  answer.headers = {{"Content-Type", "application/zip"},       {"Set-Cookie", "evil=1"},
                    {"Access-Control-Allow-Origin", "*"},      {"Content-Disposition", "attachment; filename=a.zip"},
                    {"X-Custom", "kept"}};
  answer.body = "PK-bytes";
  upstream_.answer(answer);
  HttpResult r = http_post(port, R"({"Request": "downloadFiles"})");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "PK-bytes");
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=a.zip");
  EXPECT_EQ(r.header("X-Custom"), "kept");
  EXPECT_FALSE(r.header("Set-Cookie"));
  EXPECT_FALSE(r.header("Access-Control-Allow-Origin"));
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
}

TEST_F(WebFront, AnotherSiteCannotDriveTheApiThroughTheBrowser) {
  const int port = ready_front();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/plain"}}, 415},
      {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {{{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}, 403},
      {{{"Content-Type", "application/json"}, {"Origin", "null"}}, 403},
      {{{"Content-Type", "application/json; charset=utf-8"}, {"Origin", own}}, 200},
      {{{"Content-Type", "Application/JSON"}}, 200},
      // Another port of the same host is another site.
      {{{"Content-Type", "application/json"}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      // DNS rebinding: the page's name and the Host agree, but the name is not the unit's.
      {{{"Content-Type", "application/json"},
        {"Host", "evil.example:" + std::to_string(port)},
        {"Origin", "http://evil.example:" + std::to_string(port)}},
       421},
      {{{"Content-Type", "application/json"},
        {"Host", "localhost:" + std::to_string(port)},
        {"Origin", "http://localhost:" + std::to_string(port)}},
       200},
  };
  for (const auto& c : cases) {
    const std::size_t before = upstream_.count();
    HttpResult r = http_post(port, R"({"Request": "setConfig"})", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(upstream_.count() > before, c.status == 200);
  }
}

TEST_F(WebFront, OnlyAHostThatNamesTheUnitIsServed) {
  const int port = start([](WebAppSettings& s) {
    s.hostNames = {"gateway.example.org"};
    s.unitHostName = "quillon-q500-7.local";
    s.ownAddresses = [] { return std::vector<std::string>{"10.9.8.7"}; };
  });
  app_->set_manager_initialized();
  const std::string p = ":" + std::to_string(port);
  for (const auto& [host, served] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1" + p, true},
           {"localhost" + p, true},
           {"[::1]" + p, true},
           {"10.9.8.7" + p, true},
           {"Gateway.Example.org", true},
           {"quillon-q500-7.local" + p, true},
           {"evil.example" + p, false},
           {"10.9.8.6" + p, false},
           {"localhost.evil.example" + p, false},
       }) {
    for (const char* target : {"/", "/ready", "/static/js/common.js"}) {
      HttpResult r = http_get(port, target, {{"Host", host}});
      if (served) {
        EXPECT_NE(r.status, 421) << host << target;
      } else {
        EXPECT_EQ(r.status, 421) << host << target;
        EXPECT_EQ(r.body, "") << host << target;
      }
    }
  }
}

TEST_F(WebFront, ALoginSetsTheHttpOnlyCookieAndALogoutClearsIt) {
  const int port = ready_front();
  UpstreamServer::Answer ok;
  const std::string token(64, 'a');
  ok.body = R"({"Request": "login", "Status": "ok", "Response": {"token": ")" + token +
            R"(", "message": "Login successful"}, "Echo": {"Request": "login", "Params": {}, "token": "cookie-tok"}})";
  upstream_.answer(ok);
  HttpResult in = http_post(port, R"({"Request": "login", "Params": {"password": "pw"}})", {{"Cookie", "token=cookie-tok"}});
  auto cookies = in.all("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].rfind("token=" + token + "; Expires=", 0), 0u) << cookies[0];
  for (const char* part : {"; Max-Age=86400", "; HttpOnly", "; Path=/", "; SameSite=Lax"}) {
    EXPECT_NE(cookies[0].find(part), std::string::npos) << part;
  }
  EXPECT_EQ(cookies[0].find("Secure"), std::string::npos);
  // The page's own copy of the request never shows the cookie's token.
  EXPECT_EQ(Json::parse(in.body)["Echo"].contains("token"), false);
  const auto debug_log = constants().basePath / "logs" / "debug.log";
  EXPECT_TRUE(test::wait_for_file_text(debug_log, "Proxy: HttpOnly cookie set"));
  logger().flush();  // every line of the exchange is in the file
  EXPECT_EQ(read_file(debug_log).find(token), std::string::npos);

  UpstreamServer::Answer refused;
  refused.body = R"({"Request": "login", "Status": "error", "StatusMessage": "Wrong password"})";
  upstream_.answer(refused);
  EXPECT_TRUE(http_post(port, R"({"Request": "login"})").all("Set-Cookie").empty());
  upstream_.answer(UpstreamServer::Answer{200, {}, "not json"});
  EXPECT_TRUE(http_post(port, R"({"Request": "login"})").all("Set-Cookie").empty());

  UpstreamServer::Answer notActive;
  notActive.body = R"({"Request": "logout", "Status": "error", "StatusMessage": "Token not active"})";
  upstream_.answer(notActive);
  HttpResult out = http_post(port, R"({"Request": "logout"})", {{"Cookie", "token=" + token}});
  EXPECT_TRUE(clears_cookie(out));
}

TEST(SignInCookie, ATokenACookieCannotCarryIsRefused) {
  const std::vector<std::string> refused = {"tok\r\nSet-Cookie: admin=1", "tok\n", std::string("tok\0x", 5),
                                           "tok\x7f", "tok\t", "tok en", "tok;Domain=evil.example", "tok,x",
                                           "\"tok\"", "tok\\", "t\xc3\xb6k"};
  for (const std::string& bad : refused) {
    EXPECT_THROW(sign_in_cookie(bad, false), std::invalid_argument) << bad;
  }
  EXPECT_EQ(sign_in_cookie("0123abcdef-_.~+/=", true).rfind("token=0123abcdef-_.~+/=; Expires=", 0), 0u);
}

TEST_F(WebFront, ALoginTokenWithALineEndSetsNoCookieAndSaysSo) {
  const int port = ready_front();
  const auto error_log = constants().basePath / "logs" / "error.log";
  for (const char* token :
       {R"(tok\r\nSet-Cookie: admin=1)", R"(tok\nX-Evil: 1)", R"(tok\u0000)", R"(tok; Domain=evil)"}) {
    UpstreamServer::Answer ok;
    ok.body = std::string(R"({"Request": "login", "Status": "ok", "Response": {"token": ")") + token + R"("}})";
    upstream_.answer(ok);
    HttpResult in = http_post(port, R"({"Request": "login", "Params": {"password": "pw"}})");
    EXPECT_EQ(in.status, 200) << token;
    EXPECT_TRUE(in.all("Set-Cookie").empty()) << token;
    EXPECT_FALSE(in.header("X-Evil")) << token;
    EXPECT_EQ(Json::parse(in.body)["Status"], "ok") << token;
  }
  EXPECT_TRUE(test::wait_for_file_text(
      error_log, "Proxy: no sign-in cookie set: the sign-in token holds a character a cookie cannot carry"));
}

TEST_F(WebFront, AnUnreachableApiServerGivesTheForwardingError) {
  int closed = free_tcp_port();
  services_.api = closed;
  const int port = ready_front();
  HttpResult r = http_post(port, R"({"Request": "getResults"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error forwarding request");
  services_.api.reset();  // before the API server exists
  EXPECT_EQ(http_post(port, R"({"Request": "getResults"})").status, 500);
}

TEST_F(WebFront, ASlowForwardHoldsNoOtherPage) {
  const int port = ready_front();
  upstream_.hold();
  std::thread slow([&] { EXPECT_EQ(http_post(port, R"({"Request": "slow"})").status, 200); });
  ASSERT_TRUE(eventually([&] { return upstream_.count() == 1; }));
  EXPECT_EQ(http_get(port, "/ready").status, 200);
  EXPECT_EQ(page_of(http_get(port, "/")), "index");
  upstream_.release();
  slow.join();
}

TEST_F(WebFront, ARefusedPrivilegedPortFallsBackToTheFirstFreeOneFrom3000) {
  const int refused = free_tcp_port();
  const int fallback = free_tcp_port();
  std::vector<int> asked;
  const int port = start([&](WebAppSettings& s) {
    s.firstPort = refused;
    s.choosePort = [&](int p) {
      asked.push_back(p);
      return p == 3000 ? fallback : p;
    };
    s.bind = [refused](tcp::acceptor& a, const tcp::endpoint& e) {
      if (e.port() == refused) throw boost::system::system_error(asio::error::access_denied);
      a.bind(e);
    };
  });
  EXPECT_EQ(port, fallback);
  EXPECT_EQ(asked, (std::vector<int>{refused, 3000}));
  EXPECT_EQ(address_, "http://localhost:" + std::to_string(fallback));
  const std::string log = read_file(constants().basePath / "logs" / "warning.log");
  EXPECT_NE(log.find("Web front: port " + std::to_string(refused) + " refused"), std::string::npos);
}

TEST_F(WebFront, OtherBindFailuresReachTheCaller) {
  asio::io_context ioc;
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  taken.listen();
  const int busy = taken.local_endpoint().port();
  WebAppSettings s = web_settings(*cfg_.config, tokens_, data_.path());
  s.firstPort = busy;
  s.bind = [](tcp::acceptor& a, const tcp::endpoint& e) {
    a.set_option(asio::socket_base::reuse_address(false));
    a.bind(e);
  };
  WebApp front(std::move(s), services_);
  EXPECT_THROW(front.run(), boost::system::system_error);
  EXPECT_FALSE(front.port());
}

TEST_F(WebFront, UnitAddressesNameTheUnitAndOmitTheDefaultPort) {
  const int port = start([](WebAppSettings& s) {
    s.unitSerial = "Q500-7";
    s.unitHostName = "quillon-q500-7.local";
  });
  EXPECT_EQ(address_, "http://quillon-q500-7.local:" + std::to_string(port));
  app_.reset();
  start([](WebAppSettings& s) {
    s.firstPort = 80;
    s.choosePort = [](int) { return 80; };
    s.bind = [](tcp::acceptor& a, const tcp::endpoint&) {
      a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // never the real port 80
    };
  });
  EXPECT_EQ(address_, "http://localhost");
}

TEST_F(WebFront, WithBothCertificateFilesTheFrontSpeaksTlsAndForwardsToAPinnedApiCertificate) {
  const auto cert = data_ / "certificates" / "cert.pem";
  const auto key = data_ / "certificates" / "key.pem";
  make_certificate(cert, key);
  UpstreamServer secureApi(std::make_pair(cert, key));
  services_.api = secureApi.port();
  const int port = ready_front();
  EXPECT_EQ(address_, "https://localhost:" + std::to_string(port));
  HttpCall probe;
  probe.target = "/ready";
  probe.tls = true;
  EXPECT_EQ(http_call(port, probe).status, 200);

  UpstreamServer::Answer ok;
  ok.body = R"({"Request": "login", "Status": "ok", "Response": {"token": "t1", "message": "Login successful"}})";
  secureApi.answer(ok);
  HttpCall login;
  login.method = http::verb::post;
  login.body = R"({"Request": "login"})";
  login.tls = true;
  HttpResult in = http_call(port, login);
  EXPECT_EQ(in.status, 200);
  ASSERT_EQ(in.all("Set-Cookie").size(), 1u);
  EXPECT_NE(in.all("Set-Cookie")[0].find("; Secure"), std::string::npos);

  // An API server with another certificate is not the one configured.
  TempDir other;
  make_certificate(other / "c.pem", other / "k.pem");
  UpstreamServer impostor(std::make_pair(other / "c.pem", other / "k.pem"));
  services_.api = impostor.port();
  HttpResult refused = http_call(port, login);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Error forwarding request");
}

TEST_F(WebFront, OnlyOneCertificateFileMeansPlainHttp) {
  write_file(data_ / "certificates" / "cert.pem", "x");
  ready_front();
  EXPECT_EQ(address_.rfind("http://", 0), 0u);
}

TEST_F(WebFront, StopTwiceOrBeforeRunRaisesNothingAndFreesThePort) {
  WebApp idle(web_settings(*cfg_.config, tokens_, data_.path()), services_);
  EXPECT_NO_THROW(idle.stop());
  const int port = ready_front();
  app_->stop();
  EXPECT_NO_THROW(app_->stop());
  EXPECT_FALSE(app_->port());
  EXPECT_THROW(http_get(port, "/ready"), boost::system::system_error);
}

TEST_F(WebFront, AClosedConnectionsThreadIsGoneWithoutANewcomer) {
  const int port = ready_front();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(http_get(port, "/ready").status, 200);
  // Nobody dials again, yet the ended connections leave no thread behind.
  EXPECT_TRUE(eventually([&] { return app_->connection_threads() == 0; })) << app_->connection_threads();
}

TEST_F(WebFront, OversizedBodiesAreRefusedAndTheFrontGoesOn) {
  const int port = ready_front([](WebAppSettings& s) { s.maxBodyBytes = 1024; });
  HttpResult r = http_post(port, std::string(4096, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(http_get(port, "/ready").status, 200);
}

TEST_F(WebFront, OneRemoteAddressCannotHoldEveryConnection) {
  const int port = ready_front([](WebAppSettings& s) {
    s.admission = AdmissionLimits{6, 2, 2, std::chrono::seconds(60)};  // idle ones stay until closed
  });
  asio::io_context ioc;
  const tcp::endpoint front(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto idle_from = [&](const char* source) {
    auto socket = std::make_unique<tcp::socket>(ioc);
    socket->open(tcp::v4());
    socket->bind({asio::ip::make_address(source), 0});
    socket->connect(front);
    return socket;
  };
  auto closed = [](tcp::socket& socket) {
    char byte = 0;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  std::vector<std::unique_ptr<tcp::socket>> idle;
  idle.push_back(idle_from("127.0.0.2"));
  idle.push_back(idle_from("127.0.0.2"));
  // The two idle ones hold this address's share: a third closes the oldest.
  idle.push_back(idle_from("127.0.0.2"));
  EXPECT_TRUE(closed(*idle[0]));
  // Loopback has no per-address bound: four idle local ones stay beside them.
  for (int i = 0; i < 4; ++i) idle.push_back(idle_from("127.0.0.1"));
  // A full front closes the oldest idle connection for a page load.
  EXPECT_EQ(http_get(port, "/ready").status, 200);
  EXPECT_TRUE(closed(*idle[1]));
}

TEST_F(WebFront, SlowAndSilentPeersLeaveRoomForLocalAndSignedInBrowsers) {
  const std::string slowHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'x') + "\r\n\r\n";
  const std::vector<std::string> four = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  struct Case {
    const char* label;
    int count;
    std::vector<std::string> sources;
    std::string drip;  // one byte a second; empty: silent
  } cases[] = {
      {"64 slow from 4 addresses", 64, four, slowHead},
      {"64 silent from 4 addresses", 64, four, ""},
      {"50 slow from loopback alone", 50, {"127.0.0.1"}, slowHead},
  };
  const std::string valid = tokens_.generate_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const int port = ready_front();
    ConnectionFlood flood({port, c.count, c.sources, "", c.drip, std::chrono::milliseconds(1000)});
    ASSERT_TRUE(eventually([&] { return flood.openNow() >= static_cast<std::size_t>(c.count) * 3 / 4; }));
    auto loads_in_time = [&](HttpCall call, const std::string& page) {
      call.limit = std::chrono::seconds(2);
      const auto start = std::chrono::steady_clock::now();
      try {
        HttpResult r = http_call(port, call);
        return r.status == 200 && page_of(r) == page && std::chrono::steady_clock::now() - start < call.limit;
      } catch (const std::exception&) {
        return false;
      }
    };
    int local = 0, remote = 0;
    for (int round = 0; round < 10; ++round) {
      HttpCall browser;
      browser.source = "127.0.0.1";
      local += loads_in_time(browser, "index") ? 1 : 0;
      HttpCall signedIn;
      signedIn.source = "127.0.0.99";
      signedIn.target = "/files";
      signedIn.headers.emplace_back("Cookie", "token=" + valid);
      remote += loads_in_time(signedIn, "files") ? 1 : 0;
    }
    EXPECT_EQ(local, 10);
    EXPECT_EQ(remote, 10);
    app_.reset();
  }
}

TEST_F(WebFront, OneSilentConnectionFromEachOfManyAddressesLeavesRoomForAPromptBrowser) {
  const int port = ready_front();
  const std::size_t remoteShare = kWebFrontAdmission.maxConnections - kWebFrontAdmission.reservedForLocal;
  std::vector<std::string> many;
  for (std::size_t i = 0; i < remoteShare; ++i) many.push_back("127.0.3." + std::to_string(1 + i));
  ConnectionFlood flood({port, static_cast<int>(remoteShare), many, "", "", std::chrono::milliseconds(1000)});
  ASSERT_TRUE(eventually([&] { return flood.openNow() >= remoteShare; }));
  const std::string valid = tokens_.generate_token();
  int remote = 0;
  for (int round = 0; round < 10; ++round) {
    HttpCall signedIn;
    signedIn.source = "127.0.0.99";
    signedIn.target = "/files";
    signedIn.headers.emplace_back("Cookie", "token=" + valid);
    signedIn.pause = std::chrono::milliseconds(50 + 50 * (round % 4));
    signedIn.limit = std::chrono::seconds(2);
    try {
      HttpResult r = http_call(port, signedIn);
      remote += r.status == 200 && page_of(r) == "files" ? 1 : 0;
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(remote, 10);
  EXPECT_GT(flood.closedByServer(), 0u);
  app_.reset();
}

}  // namespace
}  // namespace quillon::test
