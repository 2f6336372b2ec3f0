/*
 * Judges proposed MQTT settings and answers with a refusal text, or with no value when they may
 * stand. The host, user name and password checks do not depend on each other and keep no state.
 * The TLS part works in steps: one function tells whether a section asks for a TLS link, another
 * names the credential files next to the configuration, and the last tries those files and turns
 * the exception of a failed trial into text.
 */
#include "requestActions/MqttSettingsCheck.h"

#include <stdexcept>

#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"
#include "core/Utf8.h"
#include "host/BrokerAddress.h"
#include "requestActions/MqttTlsFiles.h"

namespace quillon {
namespace {

// What the MQTT client library refuses in a protocol string besides bad
// UTF-8: control characters and the non-characters.
bool allowed_code_point(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  // The mask drops the lowest bit, so the last two code points of each plane are caught by one
  // test: 0x1FFFE and 0x1FFFF both give 0xFFFE, while 0x1FFFD gives 0xFFFC and passes.
  return (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

std::optional<std::string> broker_host_refusal(const Json& host) {
  auto& log = request_logger();
  // An overlong text returns here, before check_broker_host gets to work on it. A value that is
  // not text has no length to test and goes straight to that check.
  if (host.is_string() && host.get<std::string>().size() > kBrokerHostBytesLimit) {
    const std::string refusal = broker_host_too_long_text(host.get<std::string>().size());
    log.warning(refusal);
    return refusal;
  }
  const BrokerHostCheck check = check_broker_host(host);
  switch (check.verdict) {
    case BrokerHostVerdict::Empty: return std::string(kBrokerHostEmpty);
    case BrokerHostVerdict::Blocked: return std::string(kBrokerHostBlocked);
    case BrokerHostVerdict::LookupFailed:
      log.warning(broker_lookup_failure_text(check));
      return broker_lookup_failure_text(check);
    case BrokerHostVerdict::AcceptedUnresolved:
      log.warning("Could not resolve MQTT host " + shown_broker_host(check.name) + ", skipping DNS validation");
      return std::nullopt;
    case BrokerHostVerdict::Accepted: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> mqtt_username_refusal(const Json& username) {
  // The publisher logs in with the text as stored, or with the reply form of any other value.
  const std::string text = username.is_string() ? username.get<std::string>() : to_reply_text(username);
  // The limit counts bytes, not characters: 40,000 two-byte letters make 80,000 bytes and are
  // refused.
  if (text.size() > kMqttTextBytesLimit) {
    return "Invalid MQTT user name: at most 65535 bytes are allowed (" + std::to_string(text.size()) + " given)";
  }
  const auto decoded = decode_utf8(text);
  bool usable = decoded.has_value();
  // Testing "usable" first keeps a failed decode from being dereferenced, and ends the loop at the
  // first code point that is not allowed.
  for (std::size_t i = 0; usable && i < decoded->size(); ++i) usable = allowed_code_point((*decoded)[i]);
  if (!usable) return std::string("Invalid MQTT user name: UTF-8 text without control characters is expected");
  return std::nullopt;
}

std::optional<std::string> mqtt_password_refusal(const std::string& password) {
  if (password.size() > kMqttTextBytesLimit) {
    return "Invalid MQTT password: at most 65535 bytes are allowed (" + std::to_string(password.size()) + " given)";
  }
  // Unlike the user name, the password is not tested as UTF-8; besides its length, only a NUL byte
  // rules it out.
  if (password.find('\0') != std::string::npos) return std::string("Invalid MQTT password: it cannot hold a NUL character");
  return std::nullopt;
}

bool mqtt_tls_link_wanted(const Json& section) {
  if (!section.is_object()) return false;
  const bool enabled = !section.contains("enabled") || json_truthy(section["enabled"]);
  return enabled && json_truthy(section.value("ssl", Json(false)));
}

std::optional<std::string> mqtt_tls_refusal(const MqttCredentialFiles& files) {
  try {
    // The file set returned is dropped, since only the throw matters here. Exceptions not derived
    // from std::runtime_error pass on to the caller.
    mqtt_tls_files(files);
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    request_logger().warning(e.what());
    return std::string(e.what());
  }
}

MqttCredentialFiles mqtt_credential_files_beside(const std::filesystem::path& config_file) {
  const std::filesystem::path folder = config_file.parent_path();
  // The paths are given by position, so their order matters. For a bare "config.json" the folder
  // is empty and the paths are relative, such as "mqttp".
  return {folder / "mqttp", folder / "mqttca_cert", folder / "mqttcertfile", folder / "mqttkeyfile"};
}

}  // namespace quillon
