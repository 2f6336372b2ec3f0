#pragma once
// One fuzz input fed to the setup file path of a client request: the Base64
// decoder, the setup file (header, name), the name check and the upload
// trailer rule; also the bytes themselves as a decoded setup, which must
// survive an encode and decode unchanged. Any std::exception is an accepted
// outcome; a crash, a hang, a sanitizer report or a changed round trip is a fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "requestActions/Base64.h"
#include "requestActions/SetupTransfer.h"
#include "requestActions/setupFile.h"

namespace quillon::fuzz {

inline void check_setup_bytes(const std::string& bytes) {
  try {
    const setupFile setup(bytes);
    (void)static_cast<bool>(setup);
    (void)refused_setup_name(setup);
  } catch (const std::exception&) {
  }
}

inline void fuzz_setup_file(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The input as the client's Base64 text.
  try {
    check_setup_bytes(base64_decode(input));
  } catch (const std::exception&) {
  }
  // The input as the setup bytes, through the reply's encoding and back.
  const std::string text = base64_encode(input);
  if (base64_decode(text) != input) std::abort();
  check_setup_bytes(input);
}

}  // namespace quillon::fuzz
