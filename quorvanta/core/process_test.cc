/*
 * Runs real programs, mostly /bin/sh scripts, to check run_process, RunningProcess and
 * find_executable end to end. The tests cover output larger than a pipe buffer, exit and signal
 * statuses, empty standard input, working directory and environment, start failures, and time-outs
 * that kill the whole group. They also cover line-by-line reading of standard error, repeated
 * waits, the destructor's kill, and the first match along a search path. Scratch directories come
 * from qvtest::TempDir; pid files written by the scripts are checked with qvtest::process_gone.
 */
#include "quorvanta/core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "quorvanta/core/files.h"
#include "quorvanta/core/testkit/testkit.h"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Under sh -c, $$ is the child's own pid, which is also its process group id.
ProcessResult sh(const std::string& script, const ProcessOptions& options = {}) {
  return run_process("/bin/sh", {"-c", script}, options);
}

// The default owner_all makes the file executable; passing read and write only makes exec fail
// with Permission denied.
void write_script(const fs::path& p, const std::string& text,
                  fs::perms perms = fs::perms::owner_all) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Returns "" for a missing or empty file, which the ASSERT_FALSE checks catch.
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// A mebibyte on each stream is more than a pipe buffer holds, so both pipes must be drained
// together.
TEST(RunProcess, ReadsBothPipesPastTheirBuffersAndReportsTheStatus) {
  // A megabyte to standard error first: a reader that waited on standard
  // output alone would stall the child.
  ProcessResult r = sh(
      "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string(1048576, 'o'));
  EXPECT_EQ(r.err, std::string(1048576, 'e'));

  // A SIGKILL death reports 128 + 9.
  EXPECT_EQ(sh("kill -9 $$").status, 128 + SIGKILL);
  // read meets end of file at once on /dev/null, so $line is empty and "[]" is printed.
  EXPECT_EQ(sh("read line; echo \"[$line]\"").out, "[]\n");  // standard input is empty
}

TEST(RunProcess, RunsInTheWorkingDirectoryWithTheAddedEnvironment) {
  qvtest::TempDir dir;
  const char* home = std::getenv("HOME");
  // "a=1" passes through whole, QV_B takes its last value, and HOME is inherited unchanged. pwd -P
  // is compared with the canonical path because the temporary directory may sit behind a symbolic
  // link.
  ProcessResult r = sh("pwd -P; printf '%s|%s|%s' \"$QV_A\" \"$QV_B\" \"$HOME\"",
                       {.working_directory = dir.path(),
                        .environment = {{"QV_A", "a=1"}, {"QV_B", "first"}, {"QV_B", "last"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\na=1|last|" + (home ? home : ""));

  // A relative program is found from the caller's directory, not the child's.
  const fs::path here = fs::current_path();
  // Changes this process's directory to /bin, so "./sh" can only resolve through the caller's
  // directory, not the child's.
  fs::current_path("/bin");
  ProcessResult rel = run_process("./sh", {"-c", "echo ok"}, {.working_directory = dir.path()});
  fs::current_path(here);
  EXPECT_EQ(rel.out, "ok\n");
}

// Each case must throw ProcessStartError with the exact message: a missing program, a missing
// interpreter (also ENOENT), a file without execute permission, and a working directory that does
// not exist.
TEST(RunProcess, StartFailuresAreReportedAsSuch) {
  qvtest::TempDir dir;
  write_script(dir / "bad-interpreter", "#!/nonexistent/interpreter\n");
  write_script(dir / "not-executable", "#!/bin/sh\n",
               fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    ProcessOptions options;
    std::string message;
  } cases[] = {
      {dir / "missing",
       {},
       "cannot start " + (dir / "missing").string() + ": No such file or directory"},
      {dir / "bad-interpreter",
       {},
       "cannot start " + (dir / "bad-interpreter").string() + ": No such file or directory"},
      {dir / "not-executable",
       {},
       "cannot start " + (dir / "not-executable").string() + ": Permission denied"},
      {"/bin/sh",
       {.working_directory = dir / "nowhere"},
       "cannot start /bin/sh: cannot enter " + (dir / "nowhere").string() +
           ": No such file or directory"},
  };
  for (const auto& c : cases)
    EXPECT_RAISES(ProcessStartError, run_process(c.program, {}, c.options), c.message) << c.program;
  // By contrast, qvtest::run_program is expected to report a missing program as status 127 rather
  // than throw.
  EXPECT_EQ(qvtest::run_program(dir / "missing", {}).status, 127);
}

// The shell writes its own pid and a background sleep's pid, then sleeps; both must be gone after
// the 300 ms time-out.
TEST(RunProcess, ATimeOutKillsTheWholeGroup) {
  qvtest::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_RAISES(ProcessTimeout,
                sh("echo $$ > sh.pid; sleep 100 & echo $! > sleep.pid; sleep 100",
                   {.working_directory = dir.path(), .timeout = 300ms}),
                "/bin/sh timed out after 300 milliseconds");
  // Finishing well under 5 seconds shows that neither sleep 100 was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (const char* file : {"sh.pid", "sleep.pid"}) {
    const std::string pid = first_line(dir / file);
    ASSERT_FALSE(pid.empty()) << file;
    EXPECT_TRUE(qvtest::process_gone(pid)) << file << " " << pid;
  }
  // 1000 ms is whole seconds, so the message says "1 second".
  EXPECT_RAISES(ProcessTimeout, sh("sleep 100", {.timeout = 1000ms}),
                "/bin/sh timed out after 1 second");
}

// setsid moves sleep into a new session, outside the killed group, while it still holds the pipes.
// The shell exits at once, but wait keeps draining the pipes until the deadline and must then
// throw instead of waiting 30 seconds.
TEST(RunProcess, ATimeOutDoesNotWaitForAnEscapedHolderOfThePipes) {
  if (!find_executable("setsid", "/usr/bin:/bin")) QV_SKIP_OR_FAIL("setsid is not installed");
  qvtest::TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_RAISES(ProcessTimeout,
                sh("setsid sleep 30 & echo $! > escaped.pid; exit 0",
                   {.working_directory = dir.path(), .timeout = 500ms}),
                "/bin/sh timed out after 500 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The escaped sleep is outside the group, so the test kills it itself.
  const std::string pid = first_line(dir / "escaped.pid");
  ASSERT_FALSE(pid.empty());
  ::kill(std::stoi(pid), SIGKILL);
}

// A server-like program: lines on standard error arrive while it runs, a
// signal ends it, and the status says which signal.
TEST(RunningProcess, StreamsStandardErrorLineByLineAndReportsTheSignal) {
  // "thr" and "ee\n" are separate writes, so the third line is joined across reads. exec makes
  // sleep take over the shell's pid, so SIGTERM reaches it directly.
  RunningProcess p("/bin/sh", {"-c",
                               "echo one >&2; echo out; printf 'two\\nthr' >&2; "
                               "printf 'ee\\n' >&2; exec sleep 100"});
  EXPECT_EQ(p.next_err_line(10s), "one");
  EXPECT_EQ(p.next_err_line(10s), "two");
  EXPECT_EQ(p.next_err_line(10s), "three");
  // The program is still running, so a 200 ms time-out yields nullopt rather than end of stream.
  EXPECT_EQ(p.next_err_line(200ms), std::nullopt);   // still running, nothing more yet
  // Already read earlier, so a 0 ms time-out still finds it.
  EXPECT_TRUE(p.wait_for_err("two\nthree\n", 0ms));  // already read
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 128 + SIGTERM);
  EXPECT_EQ(p.wait(), 128 + SIGTERM);  // waited for once, answered again
  EXPECT_EQ(p.out(), "out\n");
  EXPECT_EQ(p.err(), "one\ntwo\nthree\n");
  p.signal(SIGTERM);  // no process to signal any more: nothing happens
}

// "b" has no line feed and is returned only after end of file; after that the stream is over, and
// wait_for_err fails without waiting the full time-out.
TEST(RunningProcess, ALastLineWithoutLineFeedCountsAtTheEnd) {
  RunningProcess p("/bin/sh", {"-c", "printf 'a\\nb' >&2; exit 4"});
  EXPECT_EQ(p.next_err_line(10s), "a");
  EXPECT_EQ(p.next_err_line(10s), "b");
  EXPECT_EQ(p.next_err_line(10s), std::nullopt);
  EXPECT_FALSE(p.wait_for_err("c", 10s));
  EXPECT_EQ(p.wait(10s), 4);
}

// A wait(300ms) that times out must kill both the shell and its background sleep; a later wait()
// returns the recorded 128 + SIGKILL.
TEST(RunningProcess, AWaitThatTimesOutKillsTheWholeGroup) {
  qvtest::TempDir dir;
  RunningProcess p("/bin/sh",
                   {"-c", "sleep 100 & echo $! > sleep.pid; echo started >&2; sleep 100"},
                   {.working_directory = dir.path()});
  ASSERT_TRUE(p.wait_for_err("started\n", 10s)) << p.err();
  EXPECT_RAISES(ProcessTimeout, p.wait(300ms), "/bin/sh timed out after 300 milliseconds");
  EXPECT_TRUE(qvtest::process_gone(first_line(dir / "sleep.pid")));
  EXPECT_TRUE(qvtest::process_gone(std::to_string(p.pid())));
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
}

// With no argument, wait is bounded by the options' 300 ms time-out counted from construction.
TEST(RunningProcess, TheOptionsTimeOutBoundsAWaitWithoutOne) {
  RunningProcess p("/bin/sh", {"-c", "sleep 100"}, {.timeout = 300ms});
  EXPECT_RAISES(ProcessTimeout, p.wait(), "/bin/sh timed out after 300 milliseconds");
}

// Leaving the scope destroys an unwaited RunningProcess, which must kill the shell and its group.
// The constructor must throw the same start error as run_process.
TEST(RunningProcess, AProgramLeftRunningIsKilledWithItsGroup) {
  qvtest::TempDir dir;
  std::string shell, sleeper;
  {
    RunningProcess p("/bin/sh",
                     {"-c", "sleep 100 & echo $! > sleep.pid; echo started >&2; sleep 100"},
                     {.working_directory = dir.path()});
    ASSERT_TRUE(p.wait_for_err("started", 10s)) << p.err();
    shell = std::to_string(p.pid());
    sleeper = first_line(dir / "sleep.pid");
  }
  EXPECT_TRUE(qvtest::process_gone(shell));
  EXPECT_TRUE(qvtest::process_gone(sleeper));
  EXPECT_RAISES(ProcessStartError, RunningProcess(dir / "missing", {}),
                "cannot start " + (dir / "missing").string() + ": No such file or directory");
}

// The first three directories each hold a "tool" that must be passed over: one not executable, one
// a directory, and then a symbolic link to an executable. The link is accepted and its own path is
// returned, not the target's. The leading "::" adds empty entries that are skipped.
TEST(FindExecutable, TakesTheFirstExecutableRegularFileAlongThePath) {
  qvtest::TempDir dir;
  for (const char* d : {"plain", "folder", "exec", "later"}) fs::create_directories(dir / d);
  write_script(dir / "plain" / "tool", "#!/bin/sh\n",
               fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir / "folder" / "tool");
  write_script(dir / "exec" / "real", "#!/bin/sh\n");
  fs::create_symlink(dir / "exec" / "real", dir / "exec" / "tool");
  write_script(dir / "later" / "tool", "#!/bin/sh\n");
  const std::string path = "::" + (dir / "plain").string() + ":" + (dir / "folder").string() + ":" +
                           (dir / "exec").string() + ":" + (dir / "later").string();
  EXPECT_EQ(find_executable("tool", path), dir / "exec" / "tool");
  EXPECT_EQ(find_executable("missing", path), std::nullopt);
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  EXPECT_EQ(find_executable((dir / "later" / "tool").string(), ""), dir / "later" / "tool");
  // A name with '/' is checked as it stands, so the non-executable file fails even with a path
  // given.
  EXPECT_EQ(find_executable((dir / "plain" / "tool").string(), path), std::nullopt);
}

}  // namespace
}  // namespace quorvanta
