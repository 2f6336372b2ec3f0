#include "requestActions/MqttTlsFiles.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quillon {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> existing_file(const fs::path& file) {
  std::error_code ec;
  if (!file.empty() && fs::is_regular_file(file, ec)) return file.string();
  return std::nullopt;
}

// The locations OpenSSL itself uses by default, its environment values included.
std::string default_location(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  return value && *value ? value : built_in;
}

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("MQTT TLS set-up failed: " + why); }

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unreadable";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unreadable";
}

// An encrypted key is never unlocked from a terminal prompt.
int no_key_password(char*, int, int, void*) { return 0; }

void check_loads(const MqttTlsFiles& tls) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) fail("no TLS context");
  ERR_clear_error();
  if (SSL_CTX_load_verify_locations(context.get(), tls.ca_file ? tls.ca_file->c_str() : nullptr,
                                    tls.ca_path ? tls.ca_path->c_str() : nullptr) != 1) {
    fail(std::string(tls.system_authorities ? "the system's certificate authorities" : "the CA certificate") +
         " cannot be read (" + openssl_reason() + ")");
  }
  if (!tls.cert_file) return;
  SSL_CTX_set_default_passwd_cb(context.get(), &no_key_password);
  if (SSL_CTX_use_certificate_chain_file(context.get(), tls.cert_file->c_str()) != 1) {
    fail("the client certificate cannot be read (" + openssl_reason() + ")");
  }
  const bool key_loaded = SSL_CTX_use_PrivateKey_file(context.get(), tls.key_file->c_str(), SSL_FILETYPE_PEM) == 1;
  if (!key_loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    fail("the client key cannot be read (" + openssl_reason() + ")");
  }
  if (!key_loaded || SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    fail("the client key does not belong to the client certificate");
  }
}

}  // namespace

MqttTlsFiles mqtt_tls_files(const MqttCredentialFiles& files) {
  MqttTlsFiles tls;
  tls.ca_file = existing_file(files.ca_cert);
  if (!tls.ca_file) {
    tls.system_authorities = true;
    tls.ca_file = existing_file(default_location(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
    const std::string folder = default_location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    std::error_code ec;
    if (fs::is_directory(folder, ec)) tls.ca_path = folder;
    if (!tls.ca_file && !tls.ca_path) fail("no CA certificate uploaded and no system certificate authorities found");
  }
  tls.cert_file = existing_file(files.cert_file);
  tls.key_file = existing_file(files.key_file);
  if (tls.cert_file.has_value() != tls.key_file.has_value()) {
    fail(tls.cert_file ? "a client certificate without its key" : "a client key without its certificate");
  }
  check_loads(tls);
  return tls;
}

}  // namespace quillon
