// libFuzzer entry for the HTTP request handler (see README.md in this folder).
#include <cstddef>
#include <cstdint>

#include "fuzz/ClientFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_http_body(data, size);
  return 0;
}
