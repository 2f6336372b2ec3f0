// Prints texts that share one std::hash<std::string> value, one per line, for
// the hostile JSON benchmark: keys an attacker builds offline against the
// standard library's fixed-seed hash. Each is checked against the library's
// own std::hash before it is printed.
//
//   colliding_keys COUNT [LENGTH]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/CollidingKeys.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: colliding_keys COUNT [LENGTH]\n");
    return 2;
  }
  const std::size_t count = std::strtoul(argv[1], nullptr, 10);
  const std::size_t length = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const auto keys = quillon::test::colliding_keys(count, length);
  if (!keys) {
    std::fprintf(stderr, "colliding_keys: this library's std::hash is not the one the keys are built against\n");
    return 1;
  }
  for (const auto& key : *keys) std::printf("%s\n", key.c_str());
  return 0;
}
