// libFuzzer entry for the reply parsers (see README.md in this folder).
#include <cstddef>
#include <cstdint>

#include "ReplyFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_one(data, size);
  return 0;
}
