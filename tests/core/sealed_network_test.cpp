// The test stages run in a network namespace that has only loopback: an
// address off this machine cannot be reached from any test. Checked only
// where the test script says the namespace is sealed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// TEST-NET-1: documentation addresses, never a real host.
constexpr const char* kOffMachine = "192.0.2.1";

// Whether the IPv4 routing table has a route that covers `address` (network
// byte order), read from /proc/net/route: destination and mask in hex.
bool has_route_to(in_addr_t address) {
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    const auto dest = static_cast<in_addr_t>(std::stoul(destination, nullptr, 16));
    const auto netmask = static_cast<in_addr_t>(std::stoul(mask, nullptr, 16));
    if ((address & netmask) == (dest & netmask)) return true;
  }
  return false;
}

class SealedNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* sealed = std::getenv("QUILLON_SEALED");
    if (!sealed || std::string(sealed) != "1") GTEST_SKIP() << "not run inside the test script's sealed namespace";
    ASSERT_EQ(::inet_pton(AF_INET, kOffMachine, &target_.sin_addr), 1);
    target_.sin_family = AF_INET;
    target_.sin_port = htons(9);
    // Nothing is sent unless the table proves it cannot leave the machine.
    ASSERT_FALSE(has_route_to(target_.sin_addr.s_addr)) << "a route off this machine exists in the test namespace";
  }
  sockaddr_in target_{};
};

TEST_F(SealedNetwork, AConnectionOffTheMachineFailsAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, ENETUNREACH) << std::strerror(error);
}

TEST_F(SealedNetwork, ADatagramOffTheMachineIsNotSent) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const char byte = 0;
  const ssize_t rc = ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, ENETUNREACH) << std::strerror(error);
}

TEST_F(SealedNetwork, LoopbackStillWorks) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&local), &length), 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
  ::close(client);
  ::close(server);
}

}  // namespace
