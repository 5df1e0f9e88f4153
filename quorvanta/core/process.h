// Child processes: running a program from an argument list (never through
// a shell) and collecting what it wrote, either to its end (run_process) or
// while it runs (RunningProcess), and finding a program on an executable
// search path.
//
//   ProcessResult r = run_process("/usr/bin/node", {"cli.mjs", "verify-receipts", path},
//                                 {.working_directory = dir,
//                                  .environment = {{"GOPROXY", "off"}},
//                                  .timeout = std::chrono::seconds(120)});
//   if (r.status == 0) use(r.out);
//
// The child gets an empty standard input (/dev/null) and runs in a process
// group of its own. Its standard output and standard error are read
// together, so a child that fills one pipe while the other is being waited
// on cannot stall. When the time-out passes, the whole process group is
// killed (SIGKILL), the child is reaped and reading stops at once (a
// grandchild that left the group may still hold the pipes; it is not
// waited for); run_process then throws ProcessTimeout. A program that
// cannot be started (missing, not executable, bad interpreter line, a
// working directory that cannot be entered) throws ProcessStartError, never
// a made-up exit status.
//
// A program that keeps running (a server under test) is started as a
// RunningProcess, read line by line and stopped with a signal:
//
//   RunningProcess serve("/usr/local/bin/quorvanta-serve", {"--dir", dir});
//   if (!serve.wait_for_err("listening on", std::chrono::seconds(30))) fail(serve.err());
//   serve.signal(SIGTERM);
//   int status = serve.wait(std::chrono::seconds(30));
//
// Exit statuses follow one convention everywhere: the program's own exit
// status, or 128 + the signal number when a signal ended it (as a shell
// reports it).
//
// Thread-safety: run_process may be called from several threads at once;
// each call owns its child and its descriptors (all created close-on-exec,
// so another thread's child never inherits them). It reads this process's
// environment, which nobody may modify (setenv, putenv) meanwhile. It
// relies on SIGCHLD not being ignored, so that the child can be reaped.
// find_executable holds no state. A RunningProcess belongs to one thread at
// a time (no member may be called concurrently); separate objects are
// independent.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvanta/core/errors.h"

namespace quorvanta {

// The program could not be started; the message names it and the reason
// ("cannot start /usr/bin/node: No such file or directory").
class ProcessStartError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "ProcessStartError"; }
};

// The program was still running when its time-out passed and was killed
// with its process group ("/usr/bin/go timed out after 120 seconds").
class ProcessTimeout : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "ProcessTimeout"; }
};

struct ProcessOptions {
  // Where the child runs; empty: the caller's working directory.
  std::filesystem::path working_directory = {};
  // Variables set on top of the inherited environment, in order (a later
  // entry for the same name wins).
  std::vector<std::pair<std::string, std::string>> environment = {};
  // How long the child may run; absent: until it ends.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

// A program run to its end.
struct ProcessResult {
  // The exit status, or 128 + the signal number when a signal ended it.
  int status = -1;
  std::string out;
  std::string err;
};

// A started program, until it is waited for. Started like run_process (the
// same argument list, empty standard input, process group, working
// directory and environment; ProcessStartError when it cannot start). Its
// standard output and standard error are read whenever a member waits, so
// it never stalls on a full pipe while being read line by line.
class RunningProcess {
 public:
  RunningProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});
  // A program not waited for yet is killed with its process group
  // (SIGKILL) and reaped.
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  int pid() const { return pid_; }

  // The next line of the program's standard error, without its line feed
  // (a last line without one counts once the stream ends); absent when the
  // stream has ended or `timeout` passed first.
  std::optional<std::string> next_err_line(std::chrono::milliseconds timeout);
  // Reads standard error line by line until what was written so far
  // contains `needle` (true), or the stream ends or `timeout` passes
  // (false).
  bool wait_for_err(std::string_view needle, std::chrono::milliseconds timeout);

  // Sends `signal` to the program (not to its group); nothing once it was
  // waited for.
  void signal(int signal);

  // Waits until the program has ended and closed both output pipes and
  // returns its exit status (see above). When `timeout` (or, without one,
  // the options' time-out counted from the start) passes first, the whole
  // process group is killed, the program reaped and ProcessTimeout thrown.
  // Once waited for, returns the same status again.
  int wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Everything read so far from standard output and standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Reads what arrives on the open pipes until something did or `deadline`
  // passed; false when nothing more can come or the deadline passed.
  bool pump(std::optional<Clock::time_point> deadline);
  [[noreturn]] void time_out(std::chrono::milliseconds after);

  friend ProcessResult run_process(const std::filesystem::path&, const std::vector<std::string>&,
                                   const ProcessOptions&);

  std::string program_;
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
  // Where the next line of err_ starts.
  std::size_t err_line_start_ = 0;
};

// Runs `program` (a path, used as given: no search; a relative one is taken
// from the caller's working directory) with argv[0] = `program` followed by
// `args`, and waits for it to end and close both output pipes. Throws
// ProcessStartError or ProcessTimeout as described above, and
// std::system_error when the pipes or the child cannot be created.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {});

// The first `directory/name` along `search_path` (directories separated by
// ":", as in PATH; empty entries are skipped) that is a regular file
// (symbolic links followed) this process may execute, made absolute; absent
// when there is none. A `name` holding a "/" is checked as it stands.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::string_view search_path);

}  // namespace quorvanta
