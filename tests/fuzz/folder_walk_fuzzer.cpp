// libFuzzer entry of FolderWalkFuzz.h.
#include "fuzz/FolderWalkFuzz.h"
#include "fuzz/QuietLog.h"

// Millions of runs must not fill the disk with log files.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static quillon::fuzz::QuietLog quiet;
  quillon::use_process_logger(&quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::fuzz_folder_walk(data, size);
  return 0;
}
