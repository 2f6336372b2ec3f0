// Fills in the paths of the built programs for every test program, whether it
// runs under ctest or by hand, and ends it as the service ends (see below).
#include <openssl/crypto.h>

#include <cstdlib>

namespace {

struct DefaultPaths {
  DefaultPaths() {
    ::setenv("QUILLON_BINARY", QUILLON_DEFAULT_BINARY, 0);
    ::setenv("QUILLON_SIM", QUILLON_DEFAULT_SIM, 0);
    ::setenv("QUILLON_SOURCE_DIR", QUILLON_DEFAULT_SOURCE_DIR, 0);
    // A program a test starts announces itself to a loopback port nobody
    // reads, never on the network, unless the test names its own target.
    ::setenv("QUILLON_BEACON_TARGET", "127.0.0.1:9", 0);
    // The service ends with _Exit and never runs OpenSSL's exit-time clean-up;
    // a test program that did would free OpenSSL's locks while a detached
    // connection thread of a TLS server still ends.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
};

const DefaultPaths default_paths;

}  // namespace
