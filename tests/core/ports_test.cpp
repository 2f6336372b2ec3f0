/*
 * Checks is_port_free on live sockets and on socket tables written to a temporary directory, and
 * get_available_port on a live listener and on a scripted list of taken ports. Only a listening
 * socket counts as taken. The search reports a changed port on standard output, so these tests
 * capture that stream around the call.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/HostHelpers.h"
#include "support/TestSupport.h"

namespace {

// A TCP socket on 127.0.0.1; listening only when asked.
struct Socket {
  int fd = -1;
  int port = 0;
  explicit Socket(bool listen_on) {
    fd = quillon::test::bind_loopback(port);
    if (listen_on) ::listen(fd, 1);
  }
  // The port is held for as long as the object lives. A copy would close the same descriptor a
  // second time, so keep one object for each socket.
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
  // The exact port is left open, since other programs on the machine may hold the ones that
  // follow.
  EXPECT_GT(got, listener.port);
  EXPECT_EQ(printed, "Warning. " + std::to_string(listener.port) + " is unavailable using " + std::to_string(got) +
                         " instead.\n");
  EXPECT_THROW(quillon::get_available_port(65536), std::runtime_error);
}

TEST(Ports, SocketTableFixture) {
  quillon::test::TempDir dir;
  std::filesystem::create_directories(dir / "net");
  // Ports are in hexadecimal after the colon, and state 0A means listening.
  quillon::test::write_file(dir / "net/tcp",
                            "  sl  local_address rem_address   st\n"
                            "   0: 00000000:1F40 00000000:0000 0A 0\n"   // 8000 listening
                            "   1: 0100007F:1F41 0100007F:9C40 01 0\n");  // 8001 established
  // 0BB8 is 3000. It stands only in this table, so the check on 3000 fails unless both tables are
  // read.
  quillon::test::write_file(dir / "net/tcp6",
                            "  sl  local_address rem_address   st\n"
                            "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A\n");
  EXPECT_FALSE(quillon::is_port_free(8000, dir.path()));
  EXPECT_TRUE(quillon::is_port_free(8001, dir.path()));
  EXPECT_FALSE(quillon::is_port_free(3000, dir.path()));
  EXPECT_TRUE(quillon::is_port_free(80, dir.path()));
}

// After a refused port the search goes on to the next number, but never below 3000: 80 leads to
// 3000, 8000 to 8001. Excluded ports are passed over without being tested, and past 65535 it
// throws.
TEST(Ports, SearchRule) {
  struct Case {
    int start;
    std::vector<int> taken, excluded;
    int expected;  // -1: no port found
    std::vector<int> tested_first;
  };
  const Case cases[] = {
      {80, {}, {}, 80, {80}},
      {80, {80}, {}, 3000, {80, 3000}},
      {2999, {2999}, {}, 3000, {2999, 3000}},
      {8000, {8000}, {}, 8001, {8000, 8001}},
      {8000, {}, {8000, 8001}, 8002, {8002}},
      {65530, {65530, 65531, 65532, 65533, 65534, 65535}, {}, -1, {65530, 65531}},
      {65536, {}, {}, -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> tested;
    auto is_free = [&](int port) {
      tested.push_back(port);
      return std::find(c.taken.begin(), c.taken.end(), port) == c.taken.end();
    };
    testing::internal::CaptureStdout();
    // Stays -1 when the search throws, which is how a row expects no port.
    int got = -1;
    try {
      got = quillon::get_available_port(c.start, c.excluded, is_free);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No available ports found");
    }
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected) << c.start;
    // A row lists only the first ports tested, so the record is cut to that length before the
    // comparison.
    tested.resize(std::min(tested.size(), c.tested_first.size()));
    EXPECT_EQ(tested, c.tested_first) << c.start;
    if (got != -1 && got != c.start) {
      EXPECT_EQ(printed, "Warning. " + std::to_string(c.start) + " is unavailable using " + std::to_string(got) +
                             " instead.\n");
    } else {
      EXPECT_EQ(printed, "");
    }
  }
}
