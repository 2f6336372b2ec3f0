#pragma once
// The descriptors of this process whose TCP peer is `client`: a server's end
// of a connection the test opened to a server in the same process.
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon::test {

inline std::vector<int> server_ends_of(const boost::asio::ip::tcp::endpoint& client) {
  std::vector<int> ends;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    boost::asio::ip::tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd, peer.data(), &length) != 0) continue;
    peer.resize(length);
    if (peer == client) ends.push_back(fd);
  }
  return ends;
}

}  // namespace quillon::test
