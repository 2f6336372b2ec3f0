#pragma once
// One check of the MQTT broker settings for both doors that change them
// ("setMqttConfig" and "setConfig"): the bounds of every text the protocol
// carries, the broker host and port, and the TLS trial of the files a TLS
// link would be made from. The texts returned are the client's messages.
#include <cstddef>
#include <optional>
#include <string>

#include "core/JsonText.h"
#include "requestActions/MqttCredentialFiles.h"

namespace quillon {

// The protocol's strings (user name, password, topic) hold at most this many bytes.
inline constexpr std::size_t kMqttTextBytesLimit = 65535;

// The host as sent: nothing when it may be stored, else why not (the
// message is logged too). A name that does not resolve is accepted with a
// warning line. Throws std::invalid_argument for a truthy non-text host.
std::optional<std::string> broker_host_refusal(const Json& host);
// The user name as sent: the publisher logs in with its text, which must be
// UTF-8 the protocol takes (no control characters) of at most 65,535 bytes.
std::optional<std::string> mqtt_username_refusal(const Json& username);
// The password text: at most 65,535 bytes and no NUL (it cannot be sent).
std::optional<std::string> mqtt_password_refusal(const std::string& password);

// Whether the settings section as it will be stored makes a TLS link: the
// link on ("enabled" missing counts as on) and "ssl" true.
bool mqtt_tls_link_wanted(const Json& section);
// The TLS trial: nothing when `files` can make a link, else the reason
// ("MQTT TLS set-up failed: ..."), logged as a warning.
std::optional<std::string> mqtt_tls_refusal(const MqttCredentialFiles& files);

// The credential files in the folder of config.json `config_file`.
MqttCredentialFiles mqtt_credential_files_beside(const std::filesystem::path& config_file);

}  // namespace quillon
