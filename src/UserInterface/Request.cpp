#include "UserInterface/Request.h"

#include <stdexcept>

#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/ReplyText.h"

namespace quillon {
namespace {

// Present and not empty: not null, false, zero, "", [] or {}.
bool is_given(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

std::size_t utf8_length(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool setting_is_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == 1.0;
  return false;
}

}  // namespace

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

namespace {
// Copying, masking and writing a value walk it; its depth is known first.
const Json& within_walk_depth(const Json& value) {
  if (json_depth(value) > kJsonWalkDepthLimit) throw std::invalid_argument("The request is nested too deep");
  return value;
}
}  // namespace

Request::Request(Json commandIn, std::optional<std::string> clientIP, bool isWebsocketIn)
    : isWebsocket(isWebsocketIn),
      clientCommand(within_walk_depth(commandIn)),
      command(std::move(commandIn)),
      response_(Json::object()),
      clientIp(std::move(clientIP)) {
  if (!command.is_object()) {
    throw std::invalid_argument(std::string("A request must be a JSON object, got ") + command.type_name());
  }
  if (command.contains("Params") && !command["Params"].is_object()) {
    errors.emplace_back("The \"Params\" must be an object");
    command.erase("Params");
  }
  if (!command.contains("Request")) throw std::invalid_argument("The request has no \"Request\" key");
  add_to_Response(Json{{"Request", command["Request"]}});
  add_to_Response(Json{{"Status", "error"}});
  headers.clear();
  headers.emplace_back("Content-type", "application/json");
  isFile = false;
  fileBytes_ = std::make_shared<FileStream>();
}

void Request::Response_update(Json& d1, const Json& d2) {
  if (!d1.is_object()) d1 = Json::object();
  for (auto it = d2.begin(); it != d2.end(); ++it) {
    auto found = d1.find(it.key());
    if (found != d1.end() && found->is_object() && it->is_object()) {
      Response_update(*found, *it);
    } else {
      d1[it.key()] = *it;
    }
  }
}

void Request::add_to_Response(const Json& ndict, const std::vector<std::string>& path) {
  written_.reset();
  try {
    if (path.empty()) {
      if (!ndict.is_object()) {
        throw std::invalid_argument(std::string("cannot merge a ") + ndict.type_name() +
                                    " into the reply, an object is needed");
      }
      Response_update(response_, ndict);
      return;
    }
    Json nested = ndict;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      Json level = Json::object();
      level[*it] = std::move(nested);
      nested = std::move(level);
    }
    Response_update(response_, nested);
  } catch (const std::exception& e) {
    errors.emplace_back(e.what());
    request_logger().error("Error adding to reposnse", e.what());
  }
}

void Request::process_warnings() {
  if (!warnings.empty()) add_to_Response(Json{{"warnings", join_texts(warnings)}});
}

void Request::process_errors() {
  if (errors.empty()) {
    add_to_Response(Json{{"Status", "ok"}});
  } else {
    add_to_Response(Json{{"Status", "error"}});
    add_to_Response(Json{{"StatusMessage", join_texts(errors)}});
  }
}

namespace {

// The echo never hands a credential back, whatever the command and the
// letter case of its keys: the rule of the log masking.
Json echo_of(Json&& command) {
  try {
    return without_credentials(std::move(command));
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace

void Request::processEcho(bool addEcho) {
  if (!addEcho || !echoEnabled_ || echoed_) return;
  // The client's command is kept for the echo alone: it moves into the
  // reply, cleaned, rather than being copied twice more (a large request
  // would be held several times over). A later reply text keeps this echo.
  echoed_ = true;
  Json echo = echo_of(std::move(clientCommand));
  auto found = response_.find("Echo");
  if (found != response_.end() && found->is_object() && echo.is_object()) {
    Response_update(*found, echo);
  } else {
    response_["Echo"] = std::move(echo);
  }
}

void Request::process_response() {
  process_warnings();
  process_errors();
  bool addEcho = true;
  if (echoEnabled_) {
    try {
      addEcho = setting_is_true(request_setting("echo", true));
    } catch (const std::exception& e) {
      request_logger().warning("Could not read the echo setting:", e.what());
    }
  }
  processEcho(addEcho);
}

const std::string& Request::write_reply() {
  if (!written_) {
    process_response();
    std::string text;
    append_reply_text(text, response_, laterParts_);
    written_ = std::move(text);
  }
  return *written_;
}

std::string Request::get_response_to_send() {
  write_reply();
  std::string text = std::move(*written_);
  written_.reset();
  return text;
}

void Request::setResponseFile(const std::string& filename) {
  isFile = true;
  headers.clear();
  headers.emplace_back("Content-Type", "text/plain");
  headers.emplace_back("Content-Disposition", content_disposition(filename));
  headers.emplace_back("Cache-Control", "no-cache");
  headers.emplace_back("Connection", "close");
  // A second switch starts the file afresh.
  if (fileBytes_->chunkCount() > 0 || fileBytes_->isReady()) fileBytes_ = std::make_shared<FileStream>();
}

void Request::setResponseLength(std::uint64_t bytes) { fileBytes_->setLength(bytes); }

void Request::setReady() { fileBytes_->setReady(); }

bool Request::isReady() const { return fileBytes_->isReady(); }

void Request::appendFileBytes(std::string chunk) { fileBytes_->append(std::move(chunk)); }

FileWriter Request::fileWriter() { return FileWriter(fileBytes_); }

std::optional<Request::Header> Request::getHeader() {
  if (headers.empty()) return std::nullopt;
  Header first = std::move(headers.front());
  headers.pop_front();
  return first;
}

std::string Request::text_form() const {
  Json copy = command;
  auto params = copy.find("Params");
  if (params != copy.end() && params->is_object()) {
    auto file = params->find("file");
    if (file != params->end() && is_given(*file)) {
      if (file->is_string()) {
        *file = std::to_string(utf8_length(file->get<std::string>())) + " bytes";
      } else if (file->is_array() || file->is_object()) {
        *file = std::to_string(file->size()) + " bytes";
      }
    }
  }
  return capped_log_text(masked_text(copy));
}

std::string content_disposition(const std::string& filename) {
  std::string clean;
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7F) continue;
    clean.push_back(static_cast<char>(c));
  }
  bool ascii = true;
  std::string fallback;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (c >= 0x80) {
      ascii = false;
      if ((c & 0xC0) != 0x80) fallback.push_back('_');  // one stand-in per character
      continue;
    }
    if (c == '"' || c == '\\') fallback.push_back('\\');
    fallback.push_back(static_cast<char>(c));
  }
  std::string value = "attachment; filename=\"" + fallback + "\"";
  if (!ascii) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : clean) {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (plain) {
        encoded.push_back(static_cast<char>(c));
      } else {
        encoded.push_back('%');
        encoded.push_back(hex[c >> 4]);
        encoded.push_back(hex[c & 0x0F]);
      }
    }
    value += "; filename*=UTF-8''" + encoded;
  }
  return value;
}

}  // namespace quillon
