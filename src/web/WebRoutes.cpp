/*
 * Turns one browser request into one reply. handle checks the Host name, matches path and method
 * against a small route table, then passes on to a page, a static file, the support archive or the
 * API forward. Pages are mustache templates filled from a JSON object, and which page a caller
 * gets depends on the readiness flag, the session cookie and the caller's address. begin_run and
 * set_port supply the serial, version and port that requests read later, so they belong before
 * serving starts. These values are shared between connection threads and are guarded by
 * state_mutex_, while archive_mutex_ lets one archive be built at a time.
 */
#include "web/WebRoutes.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "UserInterface/CredentialMask.h"
#include "UserInterface/TokenManager.h"
#include "core/Config.h"
#include "core/Logger.h"
#include "host/ClientClassifier.h"
#include "web/ApiForwarder.h"
#include "web/PublicAddress.h"
#include "web/SignInCookie.h"
#include "web/StaticFiles.h"
#include "web/SupportArchive.h"

namespace quillon {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// The content type stays at WebReply's default here; replies of another kind set their own.
WebReply text_reply(int status, std::string body) {
  WebReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// Reads the file anew on every call, so a changed template shows on the next request. A file that
// cannot be opened throws, which handle turns into a 500; an empty file gives an empty string.
std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("missing template " + file.filename().string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives the text a template tag shows: null becomes nothing, a string loses its JSON quotes ("abc"
// shows as abc), and anything else appears as JSON text.
std::string template_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return to_reply_text(value);
}

// The media type without parameters, lower case.
std::string media_type(std::string_view header) {
  // With no ';' find gives npos and substr keeps the whole header. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" here and ends as "application/json".
  std::string type(header.substr(0, header.find(';')));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

// The size test must come first: std::equal gets no end for b and would read past a shorter one.
// The unsigned char parameters keep tolower defined for bytes above 127.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The reply's "Echo" never hands the page a credential: the front may have
// added the cookie's token to the request, and the page's own log shows
// what it gets back.
void strip_echo_credentials(std::string& body) {
  // A cheap text search spares replies without the key a full parse.
  if (body.find("\"Echo\"") == std::string::npos) return;
  try {
    // The API's own reply, which may echo a caller's large request.
    Json reply = parse_json_text(body, kJsonWalkDepthLimit, kNoJsonContainerLimit);
    if (!reply.is_object()) return;
    auto echo = reply.find("Echo");
    if (echo == reply.end() || !echo->is_structured()) return;
    Json clean = without_credentials(*echo);
    // An echo with nothing to remove leaves the body untouched, byte for byte; only a changed one
    // is written anew.
    if (clean == *echo) return;
    *echo = std::move(clean);
    body = to_reply_text(reply);
  } catch (const std::exception&) {
    // Not JSON (or too deep to walk): passed on as it is.
  }
}

}  // namespace

// Asks for the connection to be closed after the reply. The cause goes to the log at the call
// site, never into the page.
WebReply internal_error_reply() {
  WebReply reply = text_reply(500, "<!doctype html><title>500 Internal Server Error</title><h1>Internal Server Error</h1>");
  reply.close = true;
  return reply;
}

WebReply unavailable_reply() {
  WebReply reply = text_reply(503, "The web server is stopping");
  reply.close = true;
  return reply;
}

namespace {

// Joins the configured names with the unit's own; an empty unit name is left out so that it never
// counts as a name of the unit.
std::vector<std::string> unit_names_of(const WebAppSettings& settings) {
  std::vector<std::string> names = settings.hostNames;
  if (!settings.unitHostName.empty()) names.push_back(settings.unitHostName);
  return names;
}

}  // namespace

// unitNames_ is built from settings_ after the move, so settings_ has to be declared before it in
// the class. The services and the ready flag are held by reference and must outlive this object.
WebRoutes::WebRoutes(WebAppSettings settings, WebFrontServices& services, const std::atomic<bool>& ready)
    : settings_(std::move(settings)),
      unitNames_(unit_names_of(settings_), settings_.ownAddresses),
      services_(services),
      ready_(ready) {
  // Checked once here because the page code dereferences config without testing it again.
  if (!settings_.config) throw std::invalid_argument("the web front needs the configuration");
}

// Sets what the pages show as serial and version; until it has run, they show whatever the members
// started with. A host without a unit serial is shown as "UNKNOWN".
void WebRoutes::begin_run() {
  std::lock_guard lock(state_mutex_);
  serial_ = settings_.unitSerial.empty() ? "UNKNOWN" : settings_.unitSerial;
  version_ = settings_.version;
}

void WebRoutes::set_tls(bool tls) {
  std::lock_guard lock(state_mutex_);
  tls_ = tls;
}

// calling_site counts this port among the unit's own, so it has to be the port the listener really
// got, not the one tried first.
void WebRoutes::set_port(int port) {
  std::lock_guard lock(state_mutex_);
  port_ = port;
}

// Only a Host header that is present is judged. One that cannot be split into name and port counts
// as foreign, and the port itself plays no part here.
bool WebRoutes::host_names_unit(const WebRequest& request) const {
  auto host = request.find(http::field::host);
  if (host == request.end()) return true;
  auto split = split_authority(host->value(), 0);
  return split && unitNames_.names_unit(split->first);
}

// Judges whether the page behind a request belongs to this unit, from the browser's Origin and
// Sec-Fetch-Site headers. Pages served from the front's, the API's and the WebSocket server's
// ports all count as own.
CallerSite WebRoutes::calling_site(const WebRequest& request, const std::string& peer) {
  BrowserHeaders headers;
  // Looked up with find so that a missing Origin stays distinct from an empty one; a missing
  // Sec-Fetch-Site simply reads as empty text.
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    headers.origin = std::string(origin->value());
  }
  headers.fetchSite = std::string(request["Sec-Fetch-Site"]);
  OwnWebOrigins own{{}, unitNames_};
  {
    // The lock covers only the copy of the port, so it is not held while the services are asked
    // for theirs.
    std::lock_guard lock(state_mutex_);
    own.ports.push_back(port_);
  }
  if (auto api = services_.api_port()) own.ports.push_back(*api);
  if (auto ws = services_.websocket_port()) own.ports.push_back(*ws);
  const CallerSite site = judge_site(headers, own);
  if (site == CallerSite::otherSite) {
    logger().repeatable_warning("client " + peer, "Other site", other_site_warning("Web front", headers, peer));
  }
  return site;
}

std::string WebRoutes::serial() const {
  std::lock_guard lock(state_mutex_);
  return serial_;
}

// The process-wide store stands in when the settings name none.
TokenManager& WebRoutes::tokens() { return settings_.tokens ? *settings_.tokens : TokenManager::instance(); }

// The order of checks decides the answer: 421 for a foreign host, 404 for an unknown path, then
// OPTIONS, then 405 for a wrong method. Any std::exception from a page or from forwarding ends
// here as a logged 500.
WebReply WebRoutes::handle(const WebRequest& request, const std::string& connectionPeer, bool tls) {
  // The reference points into settings_ or at the caller's string, both of which outlive this
  // call. Everything below must use peer, not connectionPeer, or the override would apply only in
  // part.
  const std::string& peer = settings_.callerAddress ? *settings_.callerAddress : connectionPeer;
  try {
    // A page reached through a name the unit does not own (DNS rebinding)
    // gets nothing.
    if (!host_names_unit(request)) {
      WebReply reply;
      reply.status = 421;
      reply.contentType.clear();
      reply.close = true;
      return reply;
    }
    std::string target(request.target());
    // The query is dropped for matching: "/files?x=1" gives "/files".
    const std::string path = target.substr(0, target.find('?'));
    const http::verb method = request.method();
    // HEAD takes the same path as GET and builds the same reply.
    const bool get = method == http::verb::get || method == http::verb::head;
    struct Route {
      const char* path;
      bool post;
    };
    // Paths match exactly, which is why "/api" and "/api/" both appear. Only "/" accepts POST.
    static const Route routes[] = {{"/download-logs", false}, {"/", true},           {"/api", false},
                                   {"/api/", false},          {"/files", false},     {"/favicon.png", false},
                                   {"/ready", false}};
    // rfind with position 0 tests the prefix alone, so "/x/static/a" does not match.
    const bool isStatic = path.rfind("/static/", 0) == 0;
    const Route* route = nullptr;
    for (const auto& r : routes) {
      if (path == r.path) route = &r;
    }
    if (!route && !isStatic) return text_reply(404, "<!doctype html><title>404 Not Found</title><h1>Not Found</h1>");
    const std::string allowed = route && route->post ? "GET, HEAD, OPTIONS, POST" : "GET, HEAD, OPTIONS";
    // Answered only after the path was found, so OPTIONS on an unknown path is a 404.
    if (method == http::verb::options) {
      WebReply reply = text_reply(200, "");
      reply.headers.emplace_back("Allow", allowed);
      return reply;
    }
    if (!get && !(route && route->post && method == http::verb::post)) {
      WebReply reply = text_reply(405, "<!doctype html><title>405 Method Not Allowed</title><h1>Method Not Allowed</h1>");
      reply.headers.emplace_back("Allow", allowed);
      return reply;
    }
    // "/static/css/a.css" is handed on as "css/a.css".
    if (isStatic) return static_file(path.substr(std::string("/static/").size()));
    if (path == "/") return method == http::verb::post ? forward(request, peer, tls) : index_get(request, peer, tls);
    if (path == "/files") return files_page(request, peer, tls);
    if (path == "/api" || path == "/api/") return api_page();
    if (path == "/favicon.png") return favicon();
    if (path == "/ready") return ready();
    // Whatever route is left over lands here, today only "/download-logs". A new entry in the
    // table needs its own branch above, or it would answer with the archive.
    return download_zip(request, peer);
  } catch (const std::exception& e) {
    logger().repeatable_error("client " + peer, std::string("Web front request failed: ") + e.what(),
                              join_log_parts("Web front request failed:", e.what()));
    return internal_error_reply();
  }
}

// Fills a template from a JSON object: each top-level key becomes a tag of the same name, and the
// whole text is available to the page as page_json. dataJson must be an object for its keys to
// exist.
WebReply WebRoutes::render(const std::string& templateName, const std::string& dataJson, const std::string& title,
                           bool charts) {
  const auto templates = settings_.assets / "templates";
  kainjow::mustache::mustache page(read_whole(templates / templateName));
  if (!page.is_valid()) throw std::runtime_error("template " + templateName + ": " + page.error_message());
  Json values = Json::parse(dataJson);
  kainjow::mustache::data data;
  for (auto it = values.begin(); it != values.end(); ++it) data.set(it.key(), template_text(it.value()));
  // Set after the loop, so these names win over equal keys in the data.
  data.set("page_json", dataJson);
  data.set("title", title);
  data.set("charts", kainjow::mustache::data(charts));
  // Every page opens with the one head block.
  const std::string head = read_whole(templates / "partials" / "head.html");
  // The lambda keeps its own copy of the text, as the partial is expanded only during the render
  // below.
  data.set("head", kainjow::mustache::data(kainjow::mustache::partial([head] { return head; })));
  return text_reply(200, page.render(data));
}

// Tells a probe by status alone: 200 once the flag is set, 500 before.
WebReply WebRoutes::ready() {
  return ready_.load() ? text_reply(200, "Quillon is ready") : text_reply(500, "Quillon is not ready");
}

WebReply WebRoutes::api_page() {
  std::string version;
  {
    std::lock_guard lock(state_mutex_);
    version = version_;
  }
  return render("api/index.html", to_reply_text(Json{{"version", version}}), "API · Quillon");
}

WebReply WebRoutes::favicon() {
  auto file = resolve_static_file(settings_.assets / "static", "favicon.png");
  if (!file) return text_reply(404, "<!doctype html><title>404 Not Found</title><h1>Not Found</h1>");
  WebReply reply;
  reply.contentType = "image/png";
  reply.file = *file;
  return reply;
}

// A path that resolves to no file is a plain 404. The reply names the file rather than holding its
// bytes.
WebReply WebRoutes::static_file(const std::string& urlPath) {
  auto file = resolve_static_file(settings_.assets / "static", urlPath);
  if (!file) return text_reply(404, "<!doctype html><title>404 Not Found</title><h1>Not Found</h1>");
  WebReply reply;
  reply.contentType = content_type_for(*file);
  reply.file = *file;
  return reply;
}

// Gathers what the page choice depends on. Before the service is ready only version and serial are
// filled in; neither the token store nor the configuration is asked, so callers must test ready
// first.
WebRoutes::PageCaller WebRoutes::page_caller(const WebRequest& request, const std::string& peer,
                                              const std::string& route) {
  PageCaller caller;
  {
    std::lock_guard lock(state_mutex_);
    caller.version = version_;
    caller.serial = serial_;
  }
  if (!ready_.load()) return caller;
  caller.ready = true;
  logger().info("general", "request.remote_addr", peer);
  const std::string token = cookie_token(std::string(request[http::field::cookie]));
  caller.session_authenticated = tokens().validate_token(token);
  const Json disabled = settings_.config->get("disabledExternalLogin", false);
  // The class follows from address, valid session and the external login switch together, so the
  // token has to be validated before this.
  caller.client_type = classify_client(peer, caller.session_authenticated, json_truthy(disabled));
  logger().info("general", "GET " + route + ": client_type=" + caller.client_type + ", has_cookie_token=" +
                               join_log_parts(!token.empty()) + ", token_valid=" +
                               join_log_parts(caller.session_authenticated) +
                               ", disabled_external_login=" + join_log_parts(disabled));
  return caller;
}

WebReply WebRoutes::loading_page(const PageCaller& caller) {
  return render("loading.html", to_reply_text(Json{{"version", caller.version}}), "Quillon is starting");
}

// The port is null in the page data while the API server does not exist yet.
WebReply WebRoutes::login_page(const PageCaller& caller) {
  auto api = services_.api_port();
  return render("login.html",
                to_reply_text(Json{{"port", api ? Json(*api) : Json(nullptr)},
                                   {"version", caller.version},
                                   {"nowifi", settings_.alwaysToken}}),
                "Sign in · Quillon");
}

// Shows the loading page until ready, the sign-in page to callers that are neither "local" nor
// "hotspot", and the main page to the rest.
WebReply WebRoutes::index_get(const WebRequest& request, const std::string& peer, bool tls) {
  const PageCaller caller = page_caller(request, peer, "/");
  if (!caller.ready) return loading_page(caller);
  const std::string& client_type = caller.client_type;
  const bool session_authenticated = caller.session_authenticated;
  const std::string& version = caller.version;
  const std::string& serial = caller.serial;
  if (client_type != "local" && client_type != "hotspot") return login_page(caller);
  Json public_ip = nullptr;
  if (settings_.publicAddressUrl) {
    // Runs while the browser waits, bounded by publicAddressTimeout. A failed lookup leaves
    // public_ip null and the page is still served.
    if (auto found = lookup_public_address(*settings_.publicAddressUrl, settings_.publicAddressTimeout)) {
      public_ip = *found;
    } else {
      logger().error("Error getting IP");
    }
  }
  std::size_t initial_device_count = 0;
  try {
    // The count is only a starting value for the page, so a list that cannot be read gives 0
    // instead of an error page.
    initial_device_count = services_.instruments().size();
  } catch (...) {
    initial_device_count = 0;
  }
  auto ws = services_.websocket_port();
  auto api = services_.api_port();
  Json values = Json::object();
  values["public_ip"] = public_ip;
  values["port"] = api ? Json(*api) : Json(nullptr);
  values["request_ip"] = settings_.localAddress ? settings_.localAddress() : std::string("127.0.0.1");
  values["version"] = version;
  // The page receives what config_data returns, so the client type check above has to stay ahead
  // of this.
  values["config"] = settings_.config->config_data();
  values["client_type"] = client_type;
  values["session_authenticated"] = session_authenticated;
  values["nowifi"] = settings_.alwaysToken;
  values["serial"] = serial;
  values["initial_device_count"] = initial_device_count;
  values["websocketPort"] = ws ? Json(*ws) : Json(nullptr);
  WebReply reply = render("index.html", to_reply_text(values), "Quillon", true);
  // A caller can be let in by its class without a valid session; a stale cookie is then removed
  // from the browser.
  if (!session_authenticated) {
    logger().info("general", "removing invalid token");
    reply.headers.emplace_back("Set-Cookie", clearing_cookie(tls));
  }
  return reply;
}

WebReply WebRoutes::files_page(const WebRequest& request, const std::string& peer, bool tls) {
  const PageCaller caller = page_caller(request, peer, "/files");
  if (!caller.ready) return loading_page(caller);
  // Stricter than the main page: a "hotspot" caller gets the sign-in page here.
  if (caller.client_type != "local") return login_page(caller);
  auto api = services_.api_port();
  auto ws = services_.websocket_port();
  Json values = Json::object();
  values["port"] = api ? Json(*api) : Json(nullptr);
  values["version"] = caller.version;
  values["websocketPort"] = ws ? Json(*ws) : Json(nullptr);
  values["client_type"] = caller.client_type;
  values["serial"] = caller.serial;
  values["session_authenticated"] = caller.session_authenticated;
  WebReply reply = render("files.html", to_reply_text(values), "Files · Quillon");
  if (!caller.session_authenticated) {
    logger().info("general", "removing invalid token");
    reply.headers.emplace_back("Set-Cookie", clearing_cookie(tls));
  }
  return reply;
}

// Passes a POST to the API and its answer back. Sign-in and password change replies are also read
// for a token, which is set as a cookie. Checks that need no upstream contact come first, so a
// refused request never reaches the API.
WebReply WebRoutes::forward(const WebRequest& request, const std::string& peer, bool tls) {
  // Another site's page cannot drive the API through a signed-in browser:
  // only JSON (which a plain form cannot send) from a page of this host.
  if (media_type(request[http::field::content_type]) != "application/json") {
    return text_reply(415, "Requests must be sent as application/json");
  }
  if (calling_site(request, peer) == CallerSite::otherSite) {
    return text_reply(403, "Cross-origin requests are refused");
  }
  auto api = services_.api_port();
  if (!api) return text_reply(500, "Error forwarding request");

  // The body goes on byte for byte: written anew it could grow past the
  // API's bound (every non-ASCII character as \uXXXX). The front only reads
  // the request's name; a signed-in browser's token goes beside the body.
  const std::string& raw = request.body();
  Json request_action = nullptr;
  bool actionKnown = false;
  try {
    Json body = parse_json_text(raw, settings_.maxJsonDepth);
    if (body.is_object()) {
      actionKnown = true;
      // Three cases stay apart: {"Request":"login"} gives "login", an object without the key gives
      // "", and a body that does not parse or is no object leaves null. The value may be of any
      // JSON type, hence the is_string tests below.
      request_action = body.contains("Request") ? body["Request"] : Json("");
    }
  } catch (const std::exception&) {
    // Not JSON (or past its bounds): the API refuses it with its reason.
  }
  const std::string cookie = cookie_token(std::string(request[http::field::cookie]));

  ForwardTarget target;
  target.port = *api;
  std::error_code fe;
  // Decided afresh for each request: TLS is used only when both files exist. With the error_code
  // overload a failed lookup counts as missing instead of throwing.
  target.tls = fs::exists(settings_.certFile, fe) && fs::exists(settings_.keyFile, fe);
  target.certFile = settings_.certFile;
  target.stepTimeout = settings_.forwardTimeout;
  target.maxReplyBytes = settings_.forwardMaxReplyBytes;
  target.maxStreamedBytes = settings_.forwardMaxFileBytes;
  const bool isLogin = request_action.is_string() && request_action.get<std::string>() == "login";
  const bool isPasswordChange = request_action.is_string() && request_action.get<std::string>() == "setNewPassword";
  std::shared_ptr<ForwardedReply> upstream;
  WebReply reply;
  try {
    upstream = forward_post(target, raw, peer, cookie);
    // A file goes on to the browser as it arrives; an answer the front
    // looks into (sign-in cookie, echoed credentials) is read whole.
    if (upstream->isFile() && !isLogin && !isPasswordChange) {
      reply.stream = upstream;
    } else {
      // Reading inside the try means a reply that breaks off or passes its bound becomes the 500
      // below, not a half answer.
      reply.body = upstream->read_all();
    }
  } catch (const std::exception& e) {
    logger().repeatable_error("client " + peer, std::string("Failed to forward POST request: ") + e.what(),
                              std::string("Failed to forward POST request: ") + e.what());
    // Holds back the answer to a failed forward, which slows a page that retries at once. Only
    // this connection's thread waits.
    std::this_thread::sleep_for(settings_.forwardFailurePause);
    return text_reply(500, "Error forwarding request");
  }

  reply.status = upstream->status();
  // A streamed file has no body here, so only answers read whole are searched.
  if (!reply.stream) strip_echo_credentials(reply.body);
  for (const auto& [name, value] : upstream->headers()) {
    if (is_hop_header(name)) continue;
    // Content-Type has its own field in WebReply and must not appear a second time in the header
    // list.
    if (iequal(name, "Content-Type")) {
      reply.contentType = value;
      continue;
    }
    const std::string& headerName = name;  // a structured binding cannot be captured (clang 14)
    auto same = std::find_if(reply.headers.begin(), reply.headers.end(),
                             [&](const auto& h) { return iequal(h.first, headerName); });
    // A name that comes twice, in any letter case, keeps its last value.
    if (same != reply.headers.end()) {
      same->second = value;
    } else {
      reply.headers.emplace_back(name, value);
    }
  }
  logger().info("general", "Proxy: action=" + join_log_parts(actionKnown ? request_action : Json(nullptr)) +
                               ", upstream_status=" + std::to_string(upstream->status()));

  // These replies were never streamed, so the body is complete. Cookie headers are added after the
  // copy loop, which would otherwise treat them as repeats of an upstream header. Whatever fails
  // in here, the API's answer still goes to the page.
  if (isLogin || isPasswordChange) {
    try {
      Json resp_data = parse_json_text(reply.body, kJsonWalkDepthLimit, kNoJsonContainerLimit);
      if (!resp_data.is_object()) throw std::runtime_error("the reply is not an object");
      const Json status = resp_data.contains("Status") ? resp_data["Status"] : Json(nullptr);
      std::string token_value;
      if (isLogin) {
        // A login carries its token inside "Response", a password change at the top level. A
        // missing "Response" counts as an empty object and so as no token.
        Json response = resp_data.contains("Response") ? resp_data["Response"] : Json::object();
        if (!response.is_object()) throw std::runtime_error("\"Response\" is not an object");
        if (response.contains("token") && response["token"].is_string()) token_value = response["token"].get<std::string>();
        logger().info("general", "Proxy login response: Status=" + join_log_parts(status) +
                                     ", has_token=" + join_log_parts(!token_value.empty()));
      } else if (resp_data.contains("token") && resp_data["token"].is_string()) {
        // The caller goes on with the fresh token of a password change.
        token_value = resp_data["token"].get<std::string>();
      }
      // Needs both the exact status "ok" and a token; a missing "Status" is null and never equal
      // to it.
      if (status == Json("ok") && !token_value.empty()) {
        try {
          reply.headers.emplace_back("Set-Cookie", sign_in_cookie(token_value, tls));
          logger().info("general", "Proxy: HttpOnly cookie set");
        } catch (const std::invalid_argument& e) {
          // The reply still reaches the page; only the header is withheld.
          logger().error(std::string("Proxy: no sign-in cookie set: ") + e.what());
        }
      }
    } catch (const std::exception& e) {
      if (isLogin) logger().error(std::string("Proxy: failed to parse login response: ") + e.what());
    }
  }
  // The cookie goes whatever status the API answered with. When the forward itself failed, the
  // function has already returned and the cookie stays.
  if (request_action.is_string() && request_action.get<std::string>() == "logout") {
    reply.headers.emplace_back("Set-Cookie", clearing_cookie(tls));
  }
  return reply;
}

// Asks the services for permission, builds a new archive and names it as the reply's file.
WebReply WebRoutes::download_zip(const WebRequest& request, const std::string& peer) {
  try {
    const std::string token = cookie_token(std::string(request[http::field::cookie]));
    auto [can_download, error_msg] = services_.validate_log_download(peer, token);
    if (!can_download) return text_reply(403, error_msg);
    // Taken after the permission check, so a refused caller never waits for another caller's
    // archive. Later requests queue here until the running build is done.
    std::lock_guard lock(archive_mutex_);
    SupportArchiveSettings archive;
    archive.dataFolder = settings_.dataFolder;
    archive.systemInfo = settings_.systemInfo;
    // A source set in systemInfo itself takes precedence; the front's own is only the fallback.
    if (!archive.systemInfo.localAddress) archive.systemInfo.localAddress = settings_.localAddress;
    archive.pauseBeforeSending = settings_.archivePause;
    // The instrument list is passed as a callable, so it is read when the builder asks for it. An
    // empty path means that no archive was made.
    fs::path zip = build_support_archive(archive, [this] { return services_.instruments(); });
    if (zip.empty()) return text_reply(500, "ZIP file creation failed");
    WebReply reply;
    reply.contentType = "application/zip";
    reply.headers.emplace_back("Content-Disposition", "attachment; filename=" + zip.filename().string());
    reply.file = zip;
    return reply;
  } catch (const std::exception& e) {
    logger().error("downloading logs error:", e.what());
    return internal_error_reply();
  }
}

}  // namespace quillon
