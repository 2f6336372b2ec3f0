// The test bind that decides whether a port can be saved or chosen: a port
// another socket holds is "already in use", a privileged port refused to an
// ordinary user is "permission denied", and nothing stays bound after it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "core/HostHelpers.h"
#include "core/PortProbe.h"
#include "support/HeldPort.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// Runs `probe` in a child process that has given up root (as the shipped
// service runs), and returns what it wrote back.
std::string as_ordinary_user(const std::function<std::string()>& probe) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      answer = "could not drop privileges";
    } else {
      answer = probe();
    }
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

bool privileged_ports_exist() {
  std::string text = test::read_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  return text.empty() || std::stoi(text) > 1;
}

TEST(PortProbe, ErrorNumbersBecomeShortTexts) {
  const std::pair<int, std::string> cases[] = {
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {EADDRINUSE, "already in use"},
      {EADDRNOTAVAIL, "the address is not on this machine"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(bind_error_text(error), text) << error;
  EXPECT_EQ(port_refusal(1, "permission denied"), "Port 1 cannot be opened: permission denied");
}

TEST(PortProbe, APortAnotherSocketHoldsIsInUseAndAFreeOneIsNot) {
  test::HeldPort held;
  EXPECT_EQ(port_bind_problem(held.port()), "already in use");
  EXPECT_FALSE(is_port_usable(held.port()));
  const int free_port = test::free_tcp_port();
  EXPECT_EQ(port_bind_problem(free_port), std::nullopt);
  EXPECT_TRUE(is_port_usable(free_port));
  // The probe left nothing bound: a real server takes the port right after.
  test::HeldPort after(free_port);
  EXPECT_EQ(after.port(), free_port);
}

TEST(PortProbe, NumbersOutsideThePortRangeAreNoPorts) {
  for (int port : {0, -1, 65536}) EXPECT_EQ(port_bind_problem(port), "not a port number") << port;
}

TEST(PortProbe, APrivilegedPortIsRefusedToAnOrdinaryUser) {
  if (!privileged_ports_exist()) GTEST_SKIP() << "this host lets every user bind every port";
  EXPECT_EQ(as_ordinary_user([] { return port_bind_problem(1).value_or("none"); }), "permission denied");
  // The free-port search passes over it, to 3000 and up as it does for a taken one.
  const std::string chosen = as_ordinary_user([] {
    return std::to_string(get_available_port(1, {}, is_port_usable));
  });
  EXPECT_GE(std::stoi(chosen), 3000) << chosen;
}

}  // namespace
}  // namespace quillon
