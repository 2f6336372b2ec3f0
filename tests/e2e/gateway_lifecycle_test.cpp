// The built program started, stopped and killed as its users do it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/E2eClients.h"
#include "e2e/GatewayProcess.h"
#include "e2e/WsGreeting.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

// Runs the same executable once more, to its end: (exit status, output).
std::pair<int, std::string> run_again(const GatewayProcess& gw) {
  const fs::path out = gw.folder() / "second.log";
  // The child turns into the program through execv, which returns only on failure. The _exit(127)
  // then ends the copy at once, so it neither runs the rest of the test nor flushes stdio buffers
  // inherited from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    // execv takes non-const char pointers, so the path is held in a local string whose data() is
    // writable and null-terminated.
    std::string program = gw.binary().string();
    char* argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its own code and a death by signal gives 128 plus the signal number, so
  // SIGKILL (9) reads as 137. The file is read after waitpid, when the child has finished writing.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), whole_file(out)};
}

TEST(GatewayLifecycle, StartsInOrderWritesItsLogsInTheDataFolderAndEndsOnAnInterrupt) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const std::string out = gw.output();
  const char* inOrder[] = {"Quillon is starting...", "Quillon version: ", "Quillon is ready!"};
  // Each search begins where the previous text was found, so a text that appears only before its
  // predecessor fails the test.
  std::size_t at = 0;
  for (const char* text : inOrder) {
    std::size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << out;
    at = found;
  }
  EXPECT_TRUE(fs::exists(gw.folder() / "logs" / "debug.log"));

  // The services come up in their order, and serve once it is ready. Info
  // lines reach the file within the logger's flush interval.
  ASSERT_TRUE(gw.log_shows("debug.log", "Quillon is ready!"));
  const std::string log = gw.log("debug.log");
  const char* steps[] = {"Logger initiallized.",
                         "Quillon is starting...",
                         "Remote connection service on " ,
                         "init _cleanup lvc start",
                         "Action <class 'requestActions.getResults.GetResultsAction'> created",
                         "Starting TCP server",
                         "websocket enabled: True",
                         "Quillon is ready!"};
  // The log is a different text from the console output, so the search goes back to its beginning.
  at = 0;
  for (const char* step : steps) {
    std::size_t found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << "\n" << log;
    at = found;
  }
  EXPECT_EQ(http_post(gw.ports().api, "{\"Request\": \"getStatus\"}").json().value("Status", ""), "ok");
  test::WsTestClient ws(gw.ports().ws);
  // The greeting is taken off first, so that the next message read is the reply to getResults.
  take_greeting(ws);
  ws.send("{\"Request\": \"getResults\"}");
  auto reply = ws.next(std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply).value("Status", ""), "ok") << *reply;

  // An empty result means the process did not end, which is told apart from ending with the wrong
  // status.
  auto status = gw.interrupt();
  ASSERT_TRUE(status.has_value()) << "did not end on SIGINT";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(gw.log("warning.log").find("Exiting Quillon"), std::string::npos);
}

TEST(GatewayLifecycle, ASecondInstanceEndsAtOnceAndAKilledRunDoesNotBlockTheNext) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  // This waits without a time limit, so the second instance has to end by itself while the first
  // still runs.
  auto [status, text] = run_again(gw);
  EXPECT_EQ(status, 1);
  EXPECT_NE(text.find("Another instance is already running, quitting."), std::string::npos) << text;
  // The refusal must come before the start-up message is printed.
  EXPECT_EQ(text.find("Quillon is starting..."), std::string::npos) << text;
  EXPECT_TRUE(gw.running());

  gw.kill_hard();
  EXPECT_EQ(gw.exit_status(), 128 + SIGKILL);
  // The same object starts again after SIGKILL, which gave the first run no chance to clean up, so
  // anything it left behind must not count as a running instance.
  ASSERT_TRUE(gw.start()) << gw.output();
  EXPECT_TRUE(gw.interrupt().has_value());
}

}  // namespace
}  // namespace quillon::e2e
