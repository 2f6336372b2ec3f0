#pragma once
// HTTPS GETs through libcurl: the peer's certificate and host name are
// always verified, only https is spoken (redirects included), every request
// has time limits and the reply body a size cap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {

struct HttpsLimits {
  std::chrono::milliseconds connect{5000};
  // Longest wait with no data arriving.
  std::chrono::milliseconds idle{5000};
  // Whole exchange.
  std::chrono::milliseconds total{30000};
  std::size_t max_bytes = 1 << 20;
};

// The reply body, whatever the status code. `ca_file` empty: the system's
// certificate store. Throws std::runtime_error with a readable reason.
std::string https_get(const std::string& url, const HttpsLimits& limits, const std::string& ca_file = {});

// The same, the body written to the open file `fd` as it arrives (memory
// stays at libcurl's buffer whatever the size); returns its length. A body
// that stops short of its announced length, or whose announced length the
// file's disk cannot hold, is a failure.
std::uint64_t https_save(const std::string& url, const HttpsLimits& limits, const std::string& ca_file, int fd);

}  // namespace quillon
