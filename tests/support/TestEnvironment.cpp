// Fills in the paths of the built programs for every test program, whether it
// runs under ctest or by hand.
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
  }
};

const DefaultPaths default_paths;

}  // namespace
