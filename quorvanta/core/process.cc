/*
 * Starts a program with fork and execve from an argument list, reports why it could not start
 * through a close-on-exec status pipe, and collects its standard output and standard error with
 * poll. The constructor builds argv, the environment and the absolute program path before forking,
 * because the child may only make async-signal-safe calls. It then blocks on the status pipe until
 * exec closes it or the child writes a StartFailure. pump is the one reader shared by
 * next_err_line, wait_for_err and wait. A passed deadline leads to time_out, which kills the
 * group, records a status and throws. The destructor kills and reaps any child without a recorded
 * status.
 */
#include "quorvanta/core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

// POSIX provides this without declaring it in a header; child_environment copies this process's
// variables from it.
extern char** environ;

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes any descriptor already held, so adopting twice never leaks the first one.
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives up ownership without closing. The constructor moves the pipe read ends into plain int
  // members this way, so they outlive the Pipe objects.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec, so children started by other threads never inherit them. In our own
// child, the status write end closes at exec, which tells the parent that exec succeeded. If pipe2
// fails, descriptors already adopted are closed by their Fd destructors.
void open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  p.read.adopt(fds[0]);
  p.write.adopt(fds[1]);
}

// What the child reports through the close-on-exec status pipe when it
// cannot become the program.
struct StartFailure {
  // The parent only treats stage 0 specially (to name the directory); every other stage gets the
  // plain "cannot start" message.
  int stage;  // 0: working directory, 1: exec, 2: descriptors
  int error;
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void fail_in_child(int status_fd, int stage) {
  // errno is captured first so the report carries the failing call's error. The child then leaves
  // with _exit, which skips the atexit handlers and stdio buffers copied from the parent.
  StartFailure f{stage, errno};
  ssize_t ignored = ::write(status_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// dup2 that also clears close-on-exec when `from` already is `to`.
bool move_fd(int from, int to) {
  // When the pipe end already has the target number, dup2 would do nothing and leave close-on-exec
  // set, so the descriptor would vanish at exec; clearing the flag keeps it.
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// NAME=value entries of this process's environment with `additions`
// applied on top (a later addition of a name wins).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  // The name is the text before the first '='; an entry with no '=' counts as a whole name. Any
  // inherited entry whose name appears in additions is dropped.
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [n, v] : additions)
      if (n == name) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  // Keeps only the last addition for each name: for {QV_B=first, QV_B=last} only "QV_B=last" is
  // emitted. Additions come after the inherited entries.
  for (std::size_t i = 0; i < additions.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < additions.size(); ++j)
      later = later || additions[j].first == additions[i].first;
    if (!later) env.push_back(additions[i].first + "=" + additions[i].second);
  }
  return env;
}

// The array ends in nullptr, as execve requires, and points into `texts`, which must stay alive
// and unmodified until exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  p.reserve(texts.size() + 1);
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Whole seconds print as seconds: 1000 gives "1 second" and 120000 gives "120 seconds". Otherwise
// milliseconds are used: 300 gives "300 milliseconds". Zero counts as whole seconds, giving "0
// seconds".
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
}

// Mirrors a shell: a SIGKILL death gives 128 + 9 = 137. Any other state gives -1.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Waits for `pid`; with a deadline, only until then (nullopt when it passed).
std::optional<int> reap(pid_t pid, std::optional<Clock::time_point> deadline) {
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, deadline ? WNOHANG : 0);
    if (r == pid) return status_of(wstatus);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (Clock::now() >= *deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A negative pid signals the whole process group. The exit status is discarded; callers record
// their own.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the child had not joined its group yet
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Setup steps run in a fixed order. The status pipe's write end must still be open in the parent
// when fork runs, and it must be closed before the read below, or that read never ends.
RunningProcess::RunningProcess(const fs::path& program, const std::vector<std::string>& args,
                               const ProcessOptions& options)
    : program_(program.string()), timeout_(options.timeout) {
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text;
  // argv[0] is the program as the caller wrote it, while `exe` below may be made absolute.
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_text);
  std::vector<std::string> env_text = child_environment(options.environment);
  std::vector<char*> envp = pointers(env_text);
  // A relative program is resolved against the parent's directory before forking, because the
  // child changes directory before it calls exec.
  const std::string exe = program.is_relative() ? fs::absolute(program).string() : program.string();
  const std::string cwd = options.working_directory.string();
  // The options' time-out is counted from construction, not from the first wait.
  if (options.timeout) deadline_ = Clock::now() + *options.timeout;

  // Becomes the child's standard input, so a read in the child sees end of file at once.
  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.get() < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
  Pipe out, err, status;
  open_pipe(out);
  open_pipe(err);
  open_pipe(status);

  // Between fork and execve the child uses only prepared data and async-signal-safe calls.
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // The child gets its own group (group id = its pid), so kill(-pid) reaches it and the
  // descendants that stay in the group.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The signal mask survives fork and exec, and so does an ignored SIGPIPE, so both are reset.
    // Otherwise the program would inherit this process's blocked or ignored signals.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    // The original pipe ends stay close-on-exec; only the copies on 0, 1 and 2 survive exec.
    if (!move_fd(devnull.get(), 0) || !move_fd(out.write.get(), 1) || !move_fd(err.write.get(), 2))
      fail_in_child(status.write.get(), 2);
    // The directory change comes after the redirects, and its stage lets the parent put the
    // directory in its message.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail_in_child(status.write.get(), 0);
    ::execve(exe.c_str(), argv.data(), envp.data());
    // execve returns only on failure; a missing interpreter reports ENOENT here, just as a missing
    // program does.
    fail_in_child(status.write.get(), 1);
  }
  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(pid, pid);
  // The parent's copies of the write ends must close. Otherwise the status read below would block
  // after a successful exec, and the output pipes would never reach end of file.
  devnull.reset();
  out.write.reset();
  err.write.reset();
  status.write.reset();

  // read returns 0 when exec closed the child's status end (success) and a positive count when the
  // child wrote a StartFailure.
  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(status.read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    // The failed child is reaped before throwing, so it leaves no zombie; its exit status is not
    // used.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    std::string reason = std::strerror(failure.error);
    if (failure.stage == 0)
      throw ProcessStartError("cannot start " + program.string() + ": cannot enter " + cwd + ": " +
                              reason);
    throw ProcessStartError("cannot start " + program.string() + ": " + reason);
  }
  // Members are set only on success. When the constructor throws, no destructor runs, and the Fd
  // objects close every descriptor.
  pid_ = pid;
  out_fd_ = out.read.release();
  err_fd_ = err.read.release();
}

// A missing status_ means the child was never reaped, so it and its group are killed. A status
// recorded by wait or time_out skips the kill.
RunningProcess::~RunningProcess() {
  if (!status_) kill_group_and_reap(pid_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Closed pipes are -1, and poll ignores negative descriptors, so one call serves one or both open
// streams.
bool RunningProcess::pump(std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int* owners[2] = {&out_fd_, &err_fd_};
  std::string* sinks[2] = {&out_, &err_};
  // Returns false without waiting when both pipes are closed: nothing more can arrive.
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      // The remaining time is rounded up, so 0.4 ms left becomes 1 ms rather than a zero-length
      // poll. It is clamped to 2^30 so it fits in an int.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (ready == 0) return false;
    break;
  }
  // Each ready pipe gets at most one read of up to 64 KiB per call. poll also reports a hang-up as
  // ready, so the read then returns 0 and the pipe is closed.
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  // True means some pipe was read or closed, not that data arrived.
  return true;
}

// Recording 137 makes a later wait() return it and stops the destructor from killing again;
// `after` only feeds the message.
void RunningProcess::time_out(std::chrono::milliseconds after) {
  kill_group_and_reap(pid_);
  status_ = 128 + SIGKILL;
  throw ProcessTimeout(program_ + " timed out after " + duration_text(after));
}

// err_ keeps everything read, so err() stays complete; err_line_start_ is the cursor for unread
// lines.
std::optional<std::string> RunningProcess::next_err_line(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const std::size_t nl = err_.find('\n', err_line_start_);
    if (nl != std::string::npos) {
      std::string line = err_.substr(err_line_start_, nl - err_line_start_);
      err_line_start_ = nl + 1;
      return line;
    }
    // Once the stream has ended, a last line without a line feed is returned once; after that the
    // result is nullopt.
    if (err_fd_ < 0) {
      if (err_line_start_ == err_.size()) return std::nullopt;
      std::string line = err_.substr(err_line_start_);
      err_line_start_ = err_.size();
      return line;
    }
    // pump can return false because standard error just closed, so the loop runs again to return
    // any remainder. Any other false means the deadline passed.
    if (!pump(deadline)) {
      if (err_fd_ < 0) continue;
      return std::nullopt;
    }
  }
}

// The search covers all of err_, including text read before this call. With a 0 ms time-out it
// just reports whether `needle` is already there.
bool RunningProcess::wait_for_err(std::string_view needle, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !next_err_line(left)) return err_.find(needle) != std::string::npos;
  }
  return true;
}

// Only the program's pid is signalled, not its group; after the program is reaped this does
// nothing, so a reused pid is never hit.
void RunningProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// An explicit time-out replaces both the deadline and the duration in the message. Without one,
// the constructor's deadline and timeout_ apply.
int RunningProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_) return *status_;
  std::optional<Clock::time_point> deadline = deadline_;
  std::optional<std::chrono::milliseconds> after = timeout_;
  if (timeout) {
    deadline = Clock::now() + *timeout;
    after = timeout;
  }
  // Both pipes are drained to end of file before reaping. A grandchild still holding them keeps
  // this loop running until the deadline; with no deadline, pump only returns false once both
  // pipes are closed.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (!pump(deadline) && (out_fd_ >= 0 || err_fd_ >= 0)) time_out(*after);
  }
  std::optional<int> code = reap(pid_, deadline);
  if (!code) time_out(*after);
  status_ = *code;
  return *status_;
}

// As a friend it moves out the collected text. The object's destructor then finds status_ set and
// only closes descriptors. If wait throws ProcessTimeout, the group has already been killed.
ProcessResult run_process(const fs::path& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  RunningProcess process(program, args, options);
  ProcessResult result;
  result.status = process.wait();
  result.out = std::move(process.out_);
  result.err = std::move(process.err_);
  return result;
}

// stat follows symbolic links, so a link to an executable regular file qualifies. access checks
// execute permission for this process's real user.
std::optional<fs::path> find_executable(std::string_view name, std::string_view search_path) {
  auto usable = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // A name holding '/' is checked as given and never searched for along the path.
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (usable(p)) return fs::absolute(p);
    return std::nullopt;
  }
  std::size_t start = 0;
  // Using <= means a final entry after a trailing ':' is visited, even when it is empty; empty
  // entries are skipped.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      fs::path p = fs::path(dir) / fs::path(name);
      if (usable(p)) return fs::absolute(p);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace quorvanta
