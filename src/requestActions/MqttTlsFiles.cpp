/*
 * Chooses the files of a TLS link and loads them into an OpenSSL client context. mqtt_tls_files
 * settles which authorities and which client pair to use, then builds a context without a host as
 * a trial, so its result has loaded once. mqtt_tls_context does the loading for the trial and for
 * a real link, where it also binds the broker's name or address to the certificate check. Failures
 * leave as exceptions through fail(), with the reason taken from OpenSSL's error queue.
 */
#include "requestActions/MqttTlsFiles.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quillon {
namespace fs = std::filesystem;
namespace {

// An empty file is never taken as a certificate or key.
std::optional<std::string> existing_file(const fs::path& file) {
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec)) return std::nullopt;
  // A failed size query returns a huge number rather than 0, so the error code has to be tested as
  // well.
  if (fs::file_size(file, ec) == 0 || ec) return std::nullopt;
  return file.string();
}

// The locations OpenSSL itself uses by default, its environment values included.
std::string default_location(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as not set.
  return value && *value ? value : built_in;
}

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("MQTT TLS set-up failed: " + why); }

std::string openssl_reason() {
  // Takes the oldest queued error, which is nearest to the cause, and empties the queue so that a
  // later message cannot pick up a leftover.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unreadable";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unreadable";
}

// An encrypted key is never unlocked from a terminal prompt.
int no_key_password(char*, int, int, void*) { return 0; }

bool is_address(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// The library connects to a checked address and announces it; the name the
// certificate is checked against is announced instead, before the hello is
// made.
void announce_verified_name(const SSL* ssl, int where, int) {
  // OpenSSL calls this at many points of a connection; the name only has to be set at the start,
  // before the hello is written.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  SSL* self = const_cast<SSL*>(ssl);
  const char* name = X509_VERIFY_PARAM_get0_host(SSL_get0_param(self), 0);
  if (name) SSL_set_tlsext_host_name(self, name);
}

}  // namespace

TlsContext mqtt_tls_context(const MqttTlsFiles& tls, const std::string& verify_host) {
  TlsContext context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) fail("no TLS context");
  // The error queue belongs to the thread, so entries left by earlier OpenSSL work would otherwise
  // be reported as the reason for a failure here.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    fail("TLS 1.2 is not available (" + openssl_reason() + ")");
  }
  if (SSL_CTX_load_verify_locations(context.get(), tls.ca_file ? tls.ca_file->c_str() : nullptr,
                                    tls.ca_path ? tls.ca_path->c_str() : nullptr) != 1) {
    fail(std::string(tls.system_authorities ? "the system's certificate authorities" : "the CA certificate") +
         " cannot be read (" + openssl_reason() + ")");
  }
  if (tls.cert_file) {
    // Must be set before the key is loaded, because OpenSSL's default callback would ask on the
    // terminal. With the empty answer, an encrypted key fails to load and is reported as
    // unreadable.
    SSL_CTX_set_default_passwd_cb(context.get(), &no_key_password);
    if (SSL_CTX_use_certificate_chain_file(context.get(), tls.cert_file->c_str()) != 1) {
      fail("the client certificate cannot be read (" + openssl_reason() + ")");
    }
    // key_file is used without a test: whoever fills MqttTlsFiles must give a key with each
    // certificate, as mqtt_tls_files does.
    const bool key_loaded = SSL_CTX_use_PrivateKey_file(context.get(), tls.key_file->c_str(), SSL_FILETYPE_PEM) == 1;
    // Loading a key also compares it with the certificate already loaded, so a mismatch can
    // surface here. Peeking leaves the error in the queue for openssl_reason(), and a mismatch
    // falls through to its own message below.
    if (!key_loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
      fail("the client key cannot be read (" + openssl_reason() + ")");
    }
    if (!key_loaded || SSL_CTX_check_private_key(context.get()) != 1) {
      ERR_clear_error();
      fail("the client key does not belong to the client certificate");
    }
  }
  // The broker's certificate must verify and match the host name; there is
  // no switch that turns this off.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  // Without a host no name is bound to the certificate check, so a context meant for a connection
  // has to be made with one.
  if (verify_host.empty()) return context;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context.get());
  const bool set = is_address(verify_host) ? X509_VERIFY_PARAM_set1_ip_asc(param, verify_host.c_str()) == 1
                                           : X509_VERIFY_PARAM_set1_host(param, verify_host.c_str(), verify_host.size()) == 1;
  if (!set) fail("the broker host cannot be checked in its certificate (" + openssl_reason() + ")");
  // A wildcard inside a label, such as "mq*", does not match; a label that is "*" alone still can.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The server name extension carries host names only, so no callback is installed for an address.
  if (!is_address(verify_host)) SSL_CTX_set_info_callback(context.get(), &announce_verified_name);
  return context;
}


MqttTlsFiles mqtt_tls_files(const MqttCredentialFiles& files) {
  MqttTlsFiles tls;
  tls.ca_file = existing_file(files.ca_cert);
  // An uploaded CA file replaces the system's authorities; the two are not combined. In the
  // fallback, either the bundle or the folder is enough.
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
  // Both files or neither pass; exactly one is refused, with the text naming the half that is
  // there.
  if (tls.cert_file.has_value() != tls.key_file.has_value()) {
    fail(tls.cert_file ? "a client certificate without its key" : "a client key without its certificate");
  }
  // The context is freed at once; the call is made for the exception it throws when a file does
  // not load.
  mqtt_tls_context(tls, "");
  return tls;
}

}  // namespace quillon
