/*
 * Runs a Python WebSocket client as a child process against a live test server and checks the JSON
 * lines it prints. The single test makes a short-lived certificate with the openssl program, then
 * starts one server for each combination of certificate and key, expecting TLS when both files
 * exist and plain otherwise. Child processes go through one spawn helper that captures their
 * output and limits their run time. The test is skipped when the interpreter or its websockets
 * module is missing.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "UserInterface/WsTestServer.h"

extern char** environ;

namespace quillon {
namespace {

using namespace std::chrono_literals;

// status is the raw waitpid value, so WIFEXITED must be asked before WEXITSTATUS. The initial -1
// has its low seven bits set, which WIFEXITED reads as "did not exit": a run that never started
// counts as failed.
struct ProgramRun {
  int status = -1;
  std::string out;
};

// Runs a program by its argument vector with a time limit; stdin is /dev/null.
ProgramRun run_program(std::vector<std::string> argv, std::chrono::seconds limit) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end before reading: read reports the end of the output only
  // once no write end is open.
  close(pipeFds[1]);
  ProgramRun run;
  if (rc != 0) {
    close(pipeFds[0]);
    return run;
  }
  // One deadline for the whole run; each poll waits just for what is left of it, so a child that
  // keeps printing gains no extra time.
  auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above decides
    // whether to go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

const char* kPython = "/usr/bin/python3";

bool python_websockets_available() {
  if (access(kPython, X_OK) != 0) return false;
  ProgramRun run = run_program({kPython, "-c", "import websockets"}, 30s);
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

std::string script() {
  const char* source = std::getenv("QUILLON_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/UserInterface/ws_client.py";
}

void make_certificate(const test::TempDir& dir) {
  ProgramRun run = run_program({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                        60s);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "openssl failed";
}

TEST(WsPythonClient, TalksToThePlainAndTheTlsServer) {
  if (!python_websockets_available()) GTEST_SKIP() << "python3-websockets is not installed";
  test::TempDir dir;
  make_certificate(dir);
  struct Case {
    const char* name;
    bool cert;
    bool key;
    bool tls;
  };
  const Case cases[] = {
      {"no certificate", false, false, false},
      {"certificate without key", true, false, false},
      {"certificate and key", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WsServerOptions options;
    options.certPath = c.cert ? (dir / "cert.pem").string() : (dir / "missing-cert.pem").string();
    options.keyPath = c.key ? (dir / "key.pem").string() : (dir / "missing-key.pem").string();
    test::WsTestServer server(options);
    EXPECT_EQ(server.server->tls(), c.tls);
    std::string url = std::string(c.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> argv = {kPython, script(), url};
    if (c.tls) argv.push_back((dir / "cert.pem").string());
    ProgramRun run = run_program(argv, 60s);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out;
    auto lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0]["greeting"]["Request"], "checkUpdate");
    EXPECT_EQ(lines[1]["reply"]["Status"], "ok");
    EXPECT_EQ(lines[2]["subscribed"]["Channel"], "py");
    EXPECT_EQ(lines[3]["push"]["Request"], "getResults");
    EXPECT_EQ(lines[4]["push"]["Request"], "getResults");
    // The server notices the child's departure some time after the child has exited, so the count
    // is polled.
    EXPECT_TRUE(test::WsTestServer::eventually([&] { return server.tamsa->connectedClientsCount() == 0; }));
  }
}

}  // namespace
}  // namespace quillon
