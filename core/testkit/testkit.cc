/*
 * Test helpers for locating the vector, source and build directories, encoding code points as
 * UTF-8, building an Ed25519 key from a fixed hex seed, running a program with its output
 * captured, and making a temporary directory that is removed with its contents. run_program forks
 * and execs the program. It drains both pipes with poll until each reaches end of file, and only
 * then reaps the child.
 */
#include "core/testkit/testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "core/random.h"

namespace qvtest {

namespace fs = std::filesystem;

// Only the exact text "true" counts, so "1" or "TRUE" leave this false.
bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

fs::path vectors_dir() {
  // A set and non-empty QV_VECTORS_DIR overrides the compiled-in path; an empty one is ignored.
  if (const char* env = std::getenv("QV_VECTORS_DIR"); env != nullptr && *env != '\0') return env;
  return QV_VECTORS_DIR;
}

fs::path source_dir() { return QV_SOURCE_DIR; }
fs::path binary_dir() { return QV_BINARY_DIR; }

// The number of bytes, one to four, is chosen by the size of the code point. For example, U+00E9
// takes the two-byte branch and yields 0xC3 then 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

quorvanta::Ed25519KeyPair rfc8032_test1_key() {
  // Each pair of hex digits becomes one byte of the seed passed to from_private_bytes.
  const std::string hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::string seed;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    seed.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return quorvanta::Ed25519KeyPair::from_private_bytes(seed);
}

ProgramRun run_program(const fs::path& program, const std::vector<std::string>& args,
                       const fs::path& cwd) {
  int out[2], err[2];
  // O_CLOEXEC keeps these pipes out of any other program this process starts. In the child, dup2
  // makes copies on descriptors 1 and 2 that do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // argv is built before fork, so the child allocates nothing between fork and exec.
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The exit codes tell the failures apart: 126 means chdir failed and 127 means execv failed.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed just above. Without that, read would never see end of file while
  // the parent still held them.
  ProgramRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[65536];
  // Polling both pipes means a child blocked on a full stderr pipe is still drained while stdout
  // is read.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus the signal number, so SIGKILL gives 137.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

// A fresh 16-hex-digit name is tried while create_directory reports an existing path with no
// error. Any real error throws.
TempDir::TempDir() {
  for (;;) {
    fs::path p = fs::temp_directory_path() /
                 ("quorvanta-test-" + quorvanta::to_hex(quorvanta::secure_random_bytes(8)));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
    if (ec) throw std::system_error(ec, "cannot create a temporary directory");
  }
}

// The error of remove_all is swallowed, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qvtest
