// The service tests' child processes (the other helpers of those tests are
// the test kit's, in quorvanta/core/testkit/service.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvanta::testing_support {

namespace fs = std::filesystem;

// A child process with its standard output and error captured.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const fs::path& cwd = fs::current_path()) {
    int out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the exec'd program; dup2 gives it copies on 1 and 2
    // that stay open.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // A failed chdir exits with 127, the same status as a failed exec, and runs no parent
      // cleanup.
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv needs a null-terminated argv; `program` is both the path (with no PATH search) and
      // argv[0].
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent closed the write ends, so a read returns end-of-file once the child has exited.
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // An unreaped child is killed and reaped, so no process outlives the test.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  pid_t pid() const { return pid_; }

  // Reads the standard error stream until `needle` appears (true) or the
  // time-out passes (false).
  bool wait_for_stderr(const std::string& needle,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Text read here stays in err_text_, so err() and later calls still see it.
    while (err_text_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      // A time-out or a poll error gives false.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[4096];
      ssize_t n = ::read(err_, b, sizeof b);
      // End of stream: the child closed stderr, so only the text gathered so far can match.
      if (n <= 0) return err_text_.find(needle) != std::string::npos;
      err_text_.append(b, static_cast<std::size_t>(n));
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the exit, collecting all output; the exit status, or -signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Both pipes are emptied on each pass, so a child blocked on a full pipe can reach its exit.
      drain(out_, out_text_);
      drain(err_, err_text_);
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        // After reaping, each read waits up to 200 ms to collect the last output.
        drain(out_, out_text_, true);
        drain(err_, err_text_, true);
        // Status, or minus the signal: SIGKILL gives -9.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        // -1000 means time-out; it matches no exit status and no negated signal.
        return -1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static void drain(int fd, std::string& into, bool to_end = false) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Without `to_end` the poll does not wait, and the loop stops once nothing is ready.
      if (::poll(&p, 1, to_end ? 200 : 0) <= 0) return;
      char b[4096];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return;
      into.append(b, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  std::string out_text_, err_text_;
};

}  // namespace quorvanta::testing_support
