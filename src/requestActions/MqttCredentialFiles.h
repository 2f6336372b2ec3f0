#pragma once
// Where the MQTT broker password and TLS files lie: written by the settings
// action, read by the broker client at every connection.
#include <filesystem>

namespace quillon {

struct MqttCredentialFiles {
  std::filesystem::path password;   // mqttp
  std::filesystem::path ca_cert;    // mqttca_cert
  std::filesystem::path cert_file;  // mqttcertfile
  std::filesystem::path key_file;   // mqttkeyfile
};

// The process's files in the data folder.
MqttCredentialFiles mqtt_credential_files();

}  // namespace quillon
