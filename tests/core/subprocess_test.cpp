// The one child-process runner: what the child sees, what comes back, and
// that the time limit ends the child's whole process group.
#include "core/Subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "support/TestSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// One row of the table: the spec to run and every field the result must carry. A row that must not
// start expects exit status -1, empty streams and the reason in start_error.
struct RunCase {
  const char* name;
  ProcessSpec spec;
  bool started;
  int exit_status;
  std::string out;
  std::string err;
  std::string start_error;
};

// The 20 s limit is only a ceiling for hangs: the table below expects timed_out to be false in
// every row, and the time-limit test lowers it to 300 ms.
ProcessSpec spec_of(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.time_limit = 20s;
  return spec;
}

TEST(RunProcess, WhatTheChildSeesAndWhatComesBack) {
  // One run shows stdin, the environment, both streams and the status. Without input, read meets
  // the end of the file and x stays empty, which gives in=[].
  const std::string script = "read x; echo \"in=[$x] v=$V\"; echo oops >&2; exit 3";
  ProcessSpec plain = spec_of({"/bin/sh", "-c", script});
  plain.environment = std::vector<std::string>{"V=given"};
  ProcessSpec merged = spec_of({"/bin/sh", "-c", "echo one; echo two >&2"});
  merged.merge_error = true;
  ProcessSpec fed = spec_of({"/bin/sh", "-c", script});
  fed.input = "secret\n";
  // The child writes 3000000 bytes and 10 are kept. It can end with status 0 only if its output is
  // still taken in after the bound: a pipe nobody empties would block tr, and a closed one would
  // end it with a signal.
  ProcessSpec bounded = spec_of({"/bin/sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x"});
  bounded.max_output = 10;
  ProcessSpec too_much_input = spec_of({"/bin/cat"});
  // One byte over the bound is the shortest input that must be refused. The program exists, so the
  // refusal can only come from the length.
  too_much_input.input = std::string(ProcessSpec::kMaxInput + 1, 'x');

  const RunCase cases[] = {
      {"stdin is empty, environment is the given one", plain, true, 3, "in=[] v=given\n", "oops\n", ""},
      {"both streams together", merged, true, 0, "one\ntwo\n", "", ""},
      {"input reaches stdin", fed, true, 3, "in=[secret] v=\n", "oops\n", ""},
      {"output past the bound is dropped, the child still ends", bounded, true, 0, "xxxxxxxxxx", "", ""},
      {"relative path refused", spec_of({"sh", "-c", "true"}), false, -1, "", "",
       "the program must be given by absolute path"},
      {"missing program", spec_of({"/nonexistent/tool"}), false, -1, "", "", "No such file or directory"},
      {"no program", spec_of({}), false, -1, "", "", "the program must be given by absolute path"},
      {"input past its bound starts nothing", too_much_input, false, -1, "", "", "the input is too long"},
  };
  for (const RunCase& c : cases) {
    ProcessResult r = run_process(c.spec);
    EXPECT_EQ(r.started, c.started) << c.name;
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.start_error, c.start_error) << c.name;
  }
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. If /proc loses the
// entry between the two checks, state stays empty and the answer is false, which the caller's
// polling puts right on its next try.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // Reparented and not yet reaped: a zombie has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Splitting at blanks works because the name of the process watched here has none: "4711 (sleep)
  // Z" gives Z as the third word.
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state == "Z";
}

// Each script prints the pid of a background sleep and then waits for it. The sleep would last 30
// s, so its early end shows that the limit reached the grandchild and not just the shell.
TEST(RunProcess, TheTimeLimitEndsTheChildAndItsChildren) {
  struct LimitCase {
    const char* name;
    std::string script;
  };
  // In the second script the shell gives up its own output only after echo $!, so the pid still
  // gets out before the streams close.
  const LimitCase cases[] = {
      // The background child keeps the output open, so the limit is met while reading.
      {"output held open", "sleep 30 & echo $!; wait"},
      // Output closed at once, the child lives on: the limit is met while waiting.
      {"output closed", "sleep 30 >/dev/null 2>&1 & echo $!; exec >/dev/null 2>&1; wait"},
  };
  for (const LimitCase& c : cases) {
    ProcessSpec spec = spec_of({"/bin/sh", "-c", c.script});
    spec.time_limit = 300ms;
    ProcessResult r = run_process(spec);
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_TRUE(r.timed_out) << c.name;
    EXPECT_EQ(r.exit_status, -1) << c.name;
    // std::stoi throws on an empty text, so the test stops here first. It also ends at the
    // newline: "4711\n" gives 4711.
    ASSERT_FALSE(r.out.empty()) << c.name;
    const pid_t grandchild = std::stoi(r.out);
    EXPECT_TRUE(test::eventually([&] { return process_gone(grandchild); })) << c.name;
  }
}

TEST(RunCommand, BothStreamsTogetherWithinTheBound) {
  CommandResult r = run_command({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, 20s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.output, "out\nerr\n");
  // The third argument bounds the output: ten bytes with the newline, cut to the first four.
  CommandResult cut = run_command({"/bin/sh", "-c", "echo 123456789"}, 20s, 4);
  EXPECT_EQ(cut.output, "1234");
  CommandResult missing = run_command({"/nonexistent/tool"}, 1s);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "No such file or directory");
}

TEST(StartDetached, StartsInItsOwnSessionAndReportsAFailedExec) {
  test::TempDir dir;
  struct DetachedCase {
    const char* name;
    std::vector<std::string> argv;
    bool new_session;
    std::optional<std::string> failure;
    std::string session_word;  // what the child writes: "leader" or "member"
  };
  const std::string plain_file = (dir / "plain").string();
  // The text would run as a shell script, but the file gets no execute permission, so exec itself
  // has to fail.
  test::write_file(plain_file, "echo never\n");
  // Field 1 of the stat line is the pid and field 6 the session id. They are equal only in the
  // process that leads its session.
  const std::string report = "read -r p _ _ _ _ s _ < /proc/$$/stat; [ \"$p\" = \"$s\" ] && echo leader || echo member";
  const DetachedCase cases[] = {
      {"new session", {"/bin/sh", "-c", report}, true, std::nullopt, "leader\n"},
      {"same session", {"/bin/sh", "-c", report}, false, std::nullopt, "member\n"},
      {"missing program", {"/nonexistent/tool"}, true, "No such file or directory", ""},
      {"not executable", {plain_file}, true, "Permission denied", ""},
      {"no program", {}, true, "no program given", ""},
  };
  int index = 0;
  for (const DetachedCase& c : cases) {
    const auto out_file = dir / ("out" + std::to_string(index++));
    // Each row has its own file, so polling can't pick up the word of an earlier row. The
    // descriptor is close-on-exec, so the word arrives only if start_detached hands it on as the
    // child's output.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    EXPECT_EQ(start_detached({c.argv, -1, out, c.new_session}), c.failure) << c.name;
    ::close(out);
    // A failed start leaves no word to wait for. A started child runs on by itself, so its word is
    // polled for.
    if (c.failure) continue;
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out_file) == c.session_word; })) << c.name;
  }
}

}  // namespace
}  // namespace quillon
