#include "links/NeridaHandler.h"

#include <openssl/evp.h>

#include <optional>
#include <vector>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/LoggingConnection.h"
#include "Device/protocol/connectionHelper.h"
#include "core/Numbers.h"

namespace quillon {

namespace {

constexpr const char* kPayloadCommand = "#9,6,";
constexpr const char* kGpAnswer = "#7,GP,-1,0,0,0,0,0,0,0,0,0,0,-,0,0,0,0,-,0,0,0;";

bool starts_with(const std::string& text, const std::string& lead) { return text.rfind(lead, 0) == 0; }
bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> split_commands(const std::string& from_first_hash) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < from_first_hash.size()) {
    std::size_t next = from_first_hash.find('#', start + 1);
    std::string piece = from_first_hash.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1);
    if (!piece.empty()) out.push_back("#" + piece);
    if (next == std::string::npos) break;
    start = next;
  }
  return out;
}

long long decimal_item(const std::string& text, const std::string& what) {
  auto value = parse_int(text);
  if (!value) throw std::runtime_error(what + " is not a decimal number: " + escaped_text(text));
  return *value;
}

// Long payloads would flood the log; the head is enough to follow a request.
std::string log_form(const std::string& text) {
  constexpr std::size_t kHead = 300;
  if (text.size() <= kHead) return escaped_text(text);
  return escaped_text(text.substr(0, kHead)) + "....";
}

}  // namespace

std::string challenge_answer(const std::string& sharedText, const std::string& serial, const std::string& challenge) {
  const std::string input = sharedText + serial + challenge;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

NeridaHandler::NeridaHandler(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                             std::string devtype, NeridaHandlerSettings settings)
    : connection_(connection ? connection->connectionInterface : nullptr),
      helper_(std::move(connection)),
      devserial_(std::move(deviceSerial)),
      devtype_(std::move(devtype)),
      settings_(std::move(settings)) {
  if (!helper_ || !connection_) throw std::invalid_argument("the cloud relay needs the instrument's protocol object");
}

std::string NeridaHandler::checkStarting(const std::string& pre, const std::string& resp) {
  if (pre.empty()) return resp;
  if (resp.empty()) throw std::runtime_error("an empty reply has no last byte");
  const std::string id = pre.substr(1, 2);
  if (resp.back() != ';') {
    const auto n = static_cast<std::uint32_t>(resp.size());
    std::string length{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
    return "<" + id + length + resp;
  }
  return ">" + id + resp;
}

std::string NeridaHandler::checkResp(const std::string& request, const std::string& realResp) const {
  if (realResp.size() < 2) throw std::runtime_error("a reply of " + std::to_string(realResp.size()) + " bytes is too short");
  const std::string pre = request.substr(0, request.find('#'));
  const std::vector<std::string> p = split_commas(request);
  const bool asked = realResp[realResp.size() - 2] == '?';
  if (!asked && !contains(request, "#7")) return realResp;
  if (ends_with(request, "#7,GP;") && asked) return pre + kGpAnswer;
  if (contains(request, "#7,MD") && p.size() == 3) {
    log().info("general", "calculating MD");
    const std::string challenge = p.back().substr(0, p.back().empty() ? 0 : p.back().size() - 1);
    return pre + "#7,MD," + challenge_answer(settings_.sharedText, devserial_, challenge) + ";";
  }
  const std::string prefix = devtype_ == "875" ? "RZ" : "QD";
  if (contains(request, "#7," + prefix + ",0")) {
    std::string sysmessage = "500";
    if (settings_.unitSerial.empty()) {
      sysmessage = "quillon_";
      if (settings_.system == "darwin") sysmessage += "mac";
      if (settings_.system == "linux") sysmessage += "linux";
      if (settings_.system == "windows") sysmessage += "win";
    }
    const std::string unit = settings_.unitSerial.empty() ? "0" : settings_.unitSerial;
    return pre + "#7," + prefix + "," + sysmessage + "," + unit + "," + settings_.version + ",0;";
  }
  if (contains(request, "#7," + prefix + ",A")) return pre + "#7," + prefix + (p.size() > 3 ? ",A;" : ",A,,;");
  if (contains(request, "#7," + prefix + ",F")) return pre + "#7," + prefix + ",OK;";
  return realResp;
}

std::string NeridaHandler::read_payload(const std::string& command, RelayStream* sock) {
  const std::vector<std::string> items = split_commas(command.substr(0, command.size() - 1));
  const std::string& announced = items.back();
  auto length = parse_int(announced, 10, NumberSyntax{false, false, false});
  if (!length || *length < 0 || static_cast<unsigned long long>(*length) > settings_.maxPayload) {
    throw BadPayloadLength("bad payload length " + escaped_text(announced) + " (at most " +
                           std::to_string(settings_.maxPayload) + " bytes)");
  }
  if (!sock) throw std::runtime_error("a payload command needs the relay connection");
  const auto want = static_cast<std::size_t>(*length);
  const auto deadline = std::chrono::steady_clock::now() + settings_.payloadTimeout;
  std::string payload;
  // A TLS record boundary is not the end of a payload: read until it is whole.
  while (payload.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw LinkTimeout("the payload did not arrive in time");
    std::string part = sock->read_some(want - payload.size(), left);
    if (part.empty()) throw LinkSocketError(ECONNRESET, "the relay closed the connection during a payload");
    payload += part;
  }
  if (!is_valid_utf8(payload)) throw std::runtime_error("the payload is not valid UTF-8");
  return payload;
}

std::optional<std::string> NeridaHandler::run_command(const std::string& command) {
  std::optional<std::string> reply;
  if (command == "#4,4;") {
    reply = helper_->loadSetup();
  } else if (starts_with(command, "#4,4,") && !ends_with(command, ",?;")) {
    const std::vector<std::string> items = split_commas(command);
    const std::string& last = items.back();
    const long long offset = decimal_item(items[items.size() - 2], "the setup offset");
    const long long length = decimal_item(last.substr(0, last.empty() ? 0 : last.size() - 1), "the setup length");
    reply = helper_->loadSetup(offset, length);
  } else if (starts_with(command, "#D,r") || starts_with(command, "#D,z")) {
    reply = helper_->_readFolderData(command);
  } else if (starts_with(command, "#3")) {
    reply = helper_->_read_spectrumBytes(true, 5000, command);
  } else {
    const std::string raw = connection_->read_single(command, true, static_cast<int>(settings_.exchangeTimeout.count()));
    return checkResp(command, raw);
  }
  return reply;
}

std::string NeridaHandler::handleRequest(const std::string& request, RelayStream* sock) {
  const std::size_t first = request.find('#');
  // A request without any command runs nothing and answers nothing.
  if (first == std::string::npos) return {};
  std::string pre = request.substr(0, first);
  if (!pre.empty() && pre.back() == ';') pre.pop_back();
  const std::vector<std::string> commands = split_commands(request.substr(first));
  std::string result;
  for (std::size_t position = 0; position < commands.size(); ++position) {
    std::string command = commands[position];
    log().info("general", log_form(command));
    if (starts_with(command, kPayloadCommand)) {
      command += read_payload(command, sock);
      log().info("general", log_form(command));
    }
    if (command == "#1,S0;" || command == "#1,S1;") {
      in_transaction(*connection_, [&] { connection_->write(command, 4000); });
      continue;
    }
    std::optional<std::string> answer = run_command(command);
    if (!answer) {
      // The protocol object has logged its failure; the request ends here.
      if (position == 0 && !pre.empty()) {
        log().info("general", "None " + escaped_text(pre));
        log().error("the reply to the first command is missing, so it has no header");
      }
      throw std::runtime_error("the instrument gave no reply to " + escaped_text(command));
    }
    std::string reply = std::move(*answer);
    if (position == 0) {
      try {
        reply = checkStarting(pre, reply);
      } catch (const std::exception& e) {
        log().info("general", quoted_bytes(reply) + " " + escaped_text(pre));
        log().error(e.what());
      }
    }
    result += reply;
    if (sock) {
      try {
        sock->send_all(reply);
      } catch (const std::exception& e) {
        log().error("Socket error while sending response: " + std::string(e.what()));
        return {};
      }
    }
  }
  return result;
}

}  // namespace quillon
