#pragma once
// What a TLS link to the MQTT broker is made from: the uploaded CA file, or
// the system's authorities when none was uploaded, and the client
// certificate and key when both were uploaded (an empty file counts as none). Checked by loading them as
// the client will, so a file that cannot be used is reported when the
// settings change, not only at the next connection.
#include <openssl/ssl.h>

#include <memory>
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

using TlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The client's TLS context made from `tls`: TLS 1.2, the peer's certificate
// verified against the authorities and against `verify_host` (a name, or an
// address), which is also the name the handshake announces. The connection
// itself may go to an address the name resolved to. Empty `verify_host`:
// only the files are loaded (the settings check). Throws as above.
TlsContext mqtt_tls_context(const MqttTlsFiles& tls, const std::string& verify_host);

}  // namespace quillon
