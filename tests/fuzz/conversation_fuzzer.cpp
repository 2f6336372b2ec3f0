// libFuzzer entry of ConversationFuzz.h.
#include "ConversationFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_conversation(data, size);
  return 0;
}
