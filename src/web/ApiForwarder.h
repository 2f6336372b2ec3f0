#pragma once
// One page request passed on to the HTTP API server over the loopback
// interface, with the browser's own peer address as the forwarded caller.
// The reply is opened with its head; its body is read whole (JSON answers
// the front must look into) or piece by piece as it arrives (files), so a
// large download never sits whole in the front's memory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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
  // Running count over the body: a reply read whole, and one passed on.
  std::uint64_t maxReplyBytes = 256ull * 1024 * 1024;
  std::uint64_t maxStreamedBytes = 5ull * 1024 * 1024 * 1024;
};

// The API server's reply, its head read and its body still on the wire.
class ForwardedReply {
 public:
  struct Impl;
  explicit ForwardedReply(std::unique_ptr<Impl> impl);
  ~ForwardedReply();
  ForwardedReply(const ForwardedReply&) = delete;
  ForwardedReply& operator=(const ForwardedReply&) = delete;

  int status() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The body's length when the API server gave one.
  std::optional<std::uint64_t> contentLength() const;
  // A file download ("Content-Disposition"), passed on as it arrives.
  bool isFile() const;

  // The whole body, up to maxReplyBytes. Throws std::runtime_error on a
  // transport failure, a cut body or a body past the bound.
  std::string read_all();
  // The next piece of the body into `piece`; false once the body is
  // complete. Throws like read_all (past maxStreamedBytes), so a cut reply
  // is never taken for a complete one.
  bool read_some(std::string& piece);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and reads the reply's head. `sessionToken` (empty:
// none) is the browser's sign-in cookie, for the API to use when the body
// carries no token of its own. Throws std::runtime_error on any transport
// failure.
std::unique_ptr<ForwardedReply> forward_post(const ForwardTarget& target, const std::string& body,
                                             const std::string& clientIp, const std::string& sessionToken = {});

// The API reply headers that never reach the browser (lower case).
bool is_hop_header(const std::string& name);

}  // namespace quillon
