// libFuzzer entry of SetupFileFuzz.h.
#include "SetupFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_setup_file(data, size);
  return 0;
}
