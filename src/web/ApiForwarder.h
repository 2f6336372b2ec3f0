#pragma once
// One page request passed on to the HTTP API server over the loopback
// interface, with the browser's own peer address as the forwarded caller.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillon {

struct ForwardTarget {
  int port = 0;
  // HTTPS to the API server, whose certificate must be the one in certFile.
  bool tls = false;
  std::filesystem::path certFile;
  // Connecting, and each wait on the reply.
  std::chrono::milliseconds stepTimeout{60000};
  std::size_t maxReplyBytes = 256 * 1024 * 1024;
};

struct ForwardedReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Throws std::runtime_error on any transport failure.
ForwardedReply forward_post(const ForwardTarget& target, const std::string& body, const std::string& clientIp);

// The API reply headers that never reach the browser (lower case).
bool is_hop_header(const std::string& name);

}  // namespace quillon
