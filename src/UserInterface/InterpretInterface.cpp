#include "UserInterface/InterpretInterface.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/RequestErrors.h"

namespace quillon {
namespace {

constexpr const char* kUnhandledMessage = "An unhandled error occurred during execution. Please try again!";

std::string command_name_text(const Json& name) {
  if (!name.is_string()) return masked_text(name);
  return name.get<std::string>();
}

// The name as a log shows it: escaped (one log line stays one line) and capped.
std::string loggable_name(const std::string& name) { return capped_log_text(escaped_text(name)); }

// Whom a failure of the request is counted against, so that one caller
// repeating it cannot fill the error log.
std::string failure_source(const Request& request) {
  if (!request.failureSource.empty()) return request.failureSource;
  if (!request.clientIp || request.clientIp->empty()) return "an internal caller";
  return (request.isWebsocket ? "WebSocket client " : "client ") + *request.clientIp;
}

constexpr std::string_view kPassword = "password";
constexpr std::string_view kTokenKey = "\"token\"";
constexpr std::string_view kKeyFileKey = "\"keyFile\"";

// Whether a credential key (see is_credential_key) may start in the first
// `starts` bytes of the written reply: only then is a masked copy made for the log.
bool may_hold_credentials(std::string_view written, std::size_t starts) {
  const std::size_t longest = std::max({kPassword.size(), kTokenKey.size(), kKeyFileKey.size()});
  written = written.substr(0, std::min(written.size(), starts + longest - 1));
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto it = std::search(written.begin(), written.end(), kPassword.begin(), kPassword.end(),
                        [&](char a, char b) { return lower(a) == b; });
  return it != written.end() || written.find(kTokenKey) != std::string_view::npos ||
         written.find(kKeyFileKey) != std::string_view::npos;
}

// A short reply is logged whole, a long one by its length and a bounded
// prefix; credentials masked in both. Masking changes a value only after
// its key, so a prefix that no key reaches into is the written text's own.
std::string logged_reply(const Json& reply, const std::string& written) {
  const bool whole = written.size() < InterpretInterface::kLoggedReplyLimit;
  const bool secret = may_hold_credentials(written, whole ? written.size() : InterpretInterface::kLoggedReplyPrefix);
  if (whole) return secret ? masked_text(reply) : written;
  const std::string shown = secret ? masked_text(reply) : std::string();
  const std::string_view text = secret ? std::string_view(shown) : std::string_view(written);
  return std::to_string(written.size()) + " bytes: " +
         std::string(text.substr(0, InterpretInterface::kLoggedReplyPrefix)) + "...";
}

}  // namespace

InterpretInterface::InterpretInterface(ActionListBuilder builtInActions, TokenManager* tokens)
    : builder_(std::move(builtInActions)), tokens_(tokens ? tokens : &TokenManager::instance()) {
  initActionArray();
}

std::shared_ptr<ActionArray> InterpretInterface::Actions() const {
  std::lock_guard lock(tableMutex_);
  return actions_;
}

void InterpretInterface::initActionArray() {
  std::lock_guard rebuild(rebuildMutex_);
  std::vector<ActionPtr> list;
  if (builder_) list = builder_();
  auto current = Actions();
  auto next = std::make_shared<ActionArray>(std::move(list));
  if (current) {
    for (auto& action : current->appended()) next->append(action);
  }
  // Appended actions stay "appended" in the new table, so the next rebuild keeps them again.
  std::lock_guard lock(tableMutex_);
  actions_ = std::move(next);
}

void InterpretInterface::appendAction(ActionPtr action) {
  std::lock_guard rebuild(rebuildMutex_);
  Actions()->append(std::move(action));
}

Request& InterpretInterface::interpret_Request(Request& request, const ActionArgs& args) {
  LoggerClass& log = request_logger();
  const Json name = request.command.contains("Request") ? request.command["Request"] : Json();
  const std::string nameText = command_name_text(name);
  // A failure counted rather than written leaves out the exchange's own line too.
  bool counted = false;
  try {
    auto table = Actions();
    if (!name.is_string() || !table->contains(nameText)) {
      counted = !log.repeatable_error(failure_source(request), "Unknown command",
                                      "Unknown command: " + loggable_name(nameText));
      request.errors.emplace_back("Unknown command");
    } else {
      std::string token;
      auto tokenField = request.command.find("token");
      if (tokenField != request.command.end() && tokenField->is_string()) token = tokenField->get<std::string>();
      const bool hasValidToken = tokens_->validate_token(token);
      ActionPtr action = table->at(nameText);
      const std::optional<std::string> clientIp =
          request.clientIp && !request.clientIp->empty() ? request.clientIp : std::optional<std::string>("");
      AccessVerdict verdict = action->checkAccess(clientIp, hasValidToken, request.isWebsocket, std::nullopt, request.site);
      if (verdict.allowed) {
        if (action->isDeprecatedName(nameText)) {
          request.warnings.push_back("Action name '" + nameText + "' is deprecated, use " + action->name +
                                     " instead");
        }
        action->execute(request, args);
      } else {
        log.info("interpreting", loggable_name(action->name) + " can't execute");
        request.errors.push_back(verdict.reason);
      }
    }
  } catch (const requestException& e) {
    counted = !log.repeatable_error(failure_source(request), std::string("Error handling command ") + e.what(),
                                    "Error handling command " + capped_log_text(escaped_text(e.what())) +
                                        " request " + request.text_form() + " -> " +
                                        capped_log_text(masked_text(request.response_)));
    request.errors.emplace_back(e.what());
  } catch (const std::exception& e) {
    counted = !log.repeatable_error(failure_source(request), std::string("Error handling command ") + e.what(),
                                    "Error handling command " + capped_log_text(escaped_text(e.what())) +
                                        " request " + request.text_form() + " -> " +
                                        capped_log_text(masked_text(request.response_)));
    request.errors.emplace_back(kUnhandledMessage);
  } catch (...) {
    counted = !log.repeatable_error(failure_source(request), "Error handling command",
                                    "Error handling command (unknown failure) request " + request.text_form() +
                                        " -> " + capped_log_text(masked_text(request.response_)));
    request.errors.emplace_back(kUnhandledMessage);
  }
  // A file reply whose producer is already gone (or never started) is
  // complete now, so the transport never waits for it.
  if (request.isFile && request.fileStream()->producers() == 0) request.setReady();
  try {
    const std::string& written = request.write_reply();
    if (!counted) log.info("interpreting", request.text_form() + " -> " + logged_reply(request.response_, written));
  } catch (const std::exception& e) {
    log.error("Error completing the reply of", request.text_form(), e.what());
  }
  return request;
}

}  // namespace quillon
