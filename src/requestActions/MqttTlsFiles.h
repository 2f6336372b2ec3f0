#pragma once
// What a TLS link to the MQTT broker is made from: the uploaded CA file, or
// the system's authorities when none was uploaded, and the client
// certificate and key when both were uploaded. Checked by loading them as
// the client will, so a file that cannot be used is reported when the
// settings change, not only at the next connection.
#include <optional>
#include <string>

#include "requestActions/MqttCredentialFiles.h"

namespace quillon {

struct MqttTlsFiles {
  std::optional<std::string> ca_file;  // the uploaded file, or the system bundle
  std::optional<std::string> ca_path;  // the system's hashed folder
  bool system_authorities = false;     // no uploaded CA file
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
};

// Throws std::runtime_error "MQTT TLS set-up failed: ..." when the files
// cannot make a link: no authorities at all, a certificate without its key
// or the other way round, a file that does not load, a key that does not
// belong to the certificate.
MqttTlsFiles mqtt_tls_files(const MqttCredentialFiles& files);

}  // namespace quillon
