// libFuzzer entry of UpdateZipFuzz.h.
#include "fuzz/UpdateZipFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_update_zip(data, size);
  return 0;
}
