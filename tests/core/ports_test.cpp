#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HostHelpers.h"
#include "TestSupport.h"

namespace {

// A TCP socket on 127.0.0.1; listening only when asked.
struct Socket {
  int fd = -1;
  int port = 0;
  explicit Socket(bool listen_on) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listen_on) ::listen(fd, 1);
  }
  ~Socket() { ::close(fd); }
};

}  // namespace

TEST(Ports, ListeningSocketMakesAPortTaken) {
  Socket listener(true);
  EXPECT_FALSE(quillon::is_port_free(listener.port));
  Socket bound_only(false);
  EXPECT_TRUE(quillon::is_port_free(bound_only.port));  // bound but not listening
}

TEST(Ports, SearchSkipsTakenAndExcludedPorts) {
  Socket listener(true);
  testing::internal::CaptureStdout();
  int got = quillon::get_available_port(listener.port, {listener.port + 1});
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(got, listener.port);
  EXPECT_NE(got, listener.port + 1);
  EXPECT_GT(got, listener.port);
  EXPECT_EQ(printed, "Warning. " + std::to_string(listener.port) + " is unavailable using " + std::to_string(got) +
                         " instead.\n");
  EXPECT_THROW(quillon::get_available_port(65536), std::runtime_error);
}

TEST(Ports, SocketTableFixture) {
  quillon::test::TempDir dir;
  std::filesystem::create_directories(dir / "net");
  quillon::test::write_file(dir / "net/tcp",
                            "  sl  local_address rem_address   st\n"
                            "   0: 00000000:1F40 00000000:0000 0A 0\n"   // 8000 listening
                            "   1: 0100007F:1F41 0100007F:9C40 01 0\n");  // 8001 established
  quillon::test::write_file(dir / "net/tcp6",
                            "  sl  local_address rem_address   st\n"
                            "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A\n");
  EXPECT_FALSE(quillon::is_port_free(8000, dir.path()));
  EXPECT_TRUE(quillon::is_port_free(8001, dir.path()));
  EXPECT_FALSE(quillon::is_port_free(3000, dir.path()));
  EXPECT_TRUE(quillon::is_port_free(80, dir.path()));
}
