#pragma once
// The web front's routes: page choice, API forwarding with the sign-in
// cookie, the API pages, favicon, readiness, static files and the support
// archive. One call per request, on the connection's thread.
#include <boost/beast/http.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/WhoMayCall.h"
#include "web/WebApp.h"

namespace quillon {

class ForwardedReply;

struct WebReply {
  int status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::filesystem::path> file;  // sent from disk instead of `body`
  // A forwarded file passed on as it arrives, instead of `body`.
  std::shared_ptr<ForwardedReply> stream;
  bool close = false;
};

using WebRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Every reply of the web front carries these.
template <class Message>
void add_security_headers(Message& response) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
}

WebReply internal_error_reply();
WebReply unavailable_reply();

class WebRoutes {
 public:
  WebRoutes(WebAppSettings settings, WebFrontServices& services, const std::atomic<bool>& ready);

  // Sets serial and version for a new run.
  void begin_run();
  void set_tls(bool tls);
  void set_port(int port);
  std::string serial() const;
  const WebAppSettings& settings() const { return settings_; }

  // `peer`: the address of the browser's own connection.
  WebReply handle(const WebRequest& request, const std::string& peer, bool tls);

 private:
  // Whether the request's Host names the unit (none given: not a browser).
  bool host_names_unit(const WebRequest& request) const;
  // Whose page makes the call: the unit's own web origins are the front's
  // actual port and the API and WebSocket ports.
  CallerSite calling_site(const WebRequest& request, const std::string& peer);
  WebReply index_get(const WebRequest& request, const std::string& peer, bool tls);
  WebReply files_page(const WebRequest& request, const std::string& peer, bool tls);
  WebReply forward(const WebRequest& request, const std::string& peer, bool tls);
  WebReply download_zip(const WebRequest& request, const std::string& peer);
  WebReply api_page();
  WebReply ready();
  WebReply favicon();
  WebReply static_file(const std::string& urlPath);

  // Who asks for a page: read once per page request.
  struct PageCaller {
    bool ready = false;
    std::string version, serial, client_type;
    bool session_authenticated = false;
  };
  PageCaller page_caller(const WebRequest& request, const std::string& peer, const std::string& route);
  WebReply loading_page(const PageCaller& caller);
  WebReply login_page(const PageCaller& caller);

  // `title` is the page's title; `charts` adds the chart style sheet.
  WebReply render(const std::string& templateName, const std::string& dataJson, const std::string& title,
                  bool charts = false);
  TokenManager& tokens();

  WebAppSettings settings_;
  UnitNames unitNames_;
  WebFrontServices& services_;
  const std::atomic<bool>& ready_;
  mutable std::mutex state_mutex_;  // guards serial_, version_, tls_, port_
  std::string serial_;
  std::string version_;
  bool tls_ = false;
  int port_ = 0;
  std::mutex archive_mutex_;  // one support archive at a time
};

}  // namespace quillon
