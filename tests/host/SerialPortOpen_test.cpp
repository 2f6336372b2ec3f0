// The one serial-port opener, on a real pseudo-terminal: the line settings
// each link asks for, and the two ways opening fails.
#include "host/SerialPortOpen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <system_error>

namespace quillon {
namespace {

// Holds both ends of one pseudo-terminal for as long as a test row runs. The descriptors start at
// -1, so the destructor closes only what openpty filled in, and path stays empty when openpty
// failed.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

TEST(OpenSerialPort, RawLineAtTheAskedSpeedAndFlowControl) {
  struct Row {
    const char* name;
    SerialPortSettings settings;
  };
  // The rows differ in both speed and flow control, so an opener that ignored either setting would
  // fail one of them.
  const Row rows[] = {{"instrument link", {B115200, true}}, {"weather station", {B19200, false}}};
  for (const Row& row : rows) {
    Pty pty;
    ASSERT_FALSE(pty.path.empty());
    const int fd = open_serial_port(pty.path, row.settings);
    ASSERT_GE(fd, 0) << row.name;
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), row.settings.speed) << row.name;
    EXPECT_EQ(cfgetospeed(&tio), row.settings.speed) << row.name;
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << row.name;
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u) << row.name;
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, row.settings.hardware_flow) << row.name;
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u) << row.name;
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u) << row.name;
    // With canonical mode off, VMIN 0 and VTIME 0 let a read return at once with whatever has
    // arrived, even nothing.
    EXPECT_EQ(tio.c_cc[VMIN], 0) << row.name;
    EXPECT_EQ(tio.c_cc[VTIME], 0) << row.name;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << row.name;
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << row.name;
    // Bytes pass both ways unchanged.
    ASSERT_EQ(::write(pty.master, "#1,S?;\r\n", 8), 8);
    // The descriptor is non-blocking, so poll waits up to 5 s for the bytes written at the master
    // end; reading straight away could come too early.
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << row.name;
    char buffer[16] = {};
    EXPECT_EQ(::read(fd, buffer, sizeof buffer), 8) << row.name;
    EXPECT_STREQ(buffer, "#1,S?;\r\n") << row.name;
    ::close(fd);
  }
}

TEST(OpenSerialPort, FailuresSayWhichStepAndLeaveNothingOpen) {
  struct Row {
    std::string device;
    std::string message_start;
  };
  // The first device cannot be opened at all. /dev/null opens but is no terminal, so it fails one
  // step later, at the line settings.
  const Row rows[] = {{"/nonexistent/ttyUSB9", "could not open port /nonexistent/ttyUSB9"},
                      {"/dev/null", "could not configure port /dev/null"}};
  for (const Row& row : rows) {
    // dup returns the lowest free descriptor. If that is 5 and the failed open leaves 5 in use,
    // the second dup returns 6 and the comparison fails.
    const int next_free = ::dup(0);
    ::close(next_free);
    try {
      open_serial_port(row.device, {});
      ADD_FAILURE() << row.device << " opened";
    } catch (const std::system_error& e) {
      // rfind from position 0 can match only at the very start, so the system's own error text may
      // follow the expected words.
      EXPECT_EQ(std::string(e.what()).rfind(row.message_start, 0), 0u) << e.what();
    }
    const int after = ::dup(0);
    EXPECT_EQ(after, next_free) << row.device << ": a descriptor stayed open";
    ::close(after);
  }
}

}  // namespace
}  // namespace quillon
