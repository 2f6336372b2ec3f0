#include "host/SerialPortOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillon {

int open_serial_port(const std::string& device, const SerialPortSettings& settings) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "could not open port " + device);
  termios tio{};
  bool configured = ::tcgetattr(fd, &tio) == 0;
  if (configured) {
    cfmakeraw(&tio);
    cfsetispeed(&tio, settings.speed);
    cfsetospeed(&tio, settings.speed);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (settings.hardware_flow) tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    configured = ::tcsetattr(fd, TCSANOW, &tio) == 0;
  }
  if (!configured) {
    const int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "could not configure port " + device);
  }
  return fd;
}

}  // namespace quillon
