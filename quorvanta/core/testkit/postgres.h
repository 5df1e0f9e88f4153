// Test-only: a private PostgreSQL server for the fleet replay-store tests
// and benchmarks (header-only, free of the test framework).
//
//   PostgresServer& db = PostgresServer::shared();   // started once per program
//   if (!db.available()) QV_SKIP_OR_FAIL(db.why());
//   PostgresReplayStore store({.url = db.url(), .password = db.password()});
//
// The server lives in a temporary directory (initdb with a SCRAM password,
// TLS on with a certificate of its own CA, listening on a free loopback port
// and a socket inside that directory), runs as the unprivileged "postgres"
// user when the tests run as root, and is stopped by its pid and removed
// when the program ends, a failed test included. restart(), stop() and
// pause() are for the tests that take the database away.
//
// Thread-safety: none; use it from the test's main thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvanta/core/files.h"
#include "quorvanta/core/random.h"
#include "quorvanta/core/testkit/ports.h"

namespace qvtest {

namespace pgfs = std::filesystem;

// The server's directory: a core temporary directory (so the benchmarks,
// which do without the test kit's TempDir, can start a server too).
class ServerDir : public quorvanta::TemporaryDirectory {
 public:
  ServerDir() : quorvanta::TemporaryDirectory("quorvanta-pg-") {}
};

inline const pgfs::path kPostgresBin = "/usr/lib/postgresql/15/bin";

// Runs `argv` to its end with stdout and stderr appended to `log`, as
// `user` when given (uid, gid); the exit status, or -1.
inline int run_program(const std::vector<std::string>& argv, const pgfs::path& log,
                       std::optional<std::pair<uid_t, gid_t>> user = std::nullopt) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0)
        ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct PostgresServerOptions {
  // Off for the tests (an immediate stop is a crash of the server, not of
  // the machine, so nothing is lost); on where commit cost is measured.
  bool fsync = false;
};

class PostgresServer {
 public:
  // The one server of this test program, started on first use.
  static PostgresServer& shared() {
    static PostgresServer server;
    return server;
  }
  explicit PostgresServer(PostgresServerOptions options = {}) : options_(options) { setup(); }

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer() { kill_now(); }

  bool available() const { return running_; }
  // Running again after an earlier test left it stopped; available().
  bool ensure_running() {
    if (!running_ && initialized_) start();
    return running_;
  }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::string& user() const { return user_; }
  // A plain-text URL to the test database.
  std::string url(std::string_view sslmode = "disable") const {
    return "postgresql://" + user_ + "@127.0.0.1:" + std::to_string(port_) +
           "/postgres?sslmode=" + std::string(sslmode);
  }
  // The CA that signed the server's certificate, and one that did not.
  pgfs::path ca_file() const { return dir_->path() / "ca.pem"; }
  pgfs::path other_ca_file() const { return dir_->path() / "other-ca.pem"; }
  const pgfs::path& dir() const { return dir_->path(); }
  // A file beside the server, for a test's own files (password files).
  pgfs::path scratch(std::string_view name) const { return dir_->path() / "scratch" / name; }

  // pg_ctl stop with the given mode ("immediate" is a crash of the server).
  bool stop(std::string_view mode = "fast") {
    if (!running_) return true;
    int rc = pg_ctl({"stop", "-m", std::string(mode), "-w", "-t", "30"});
    if (rc != 0) kill_now();
    running_ = false;
    return rc == 0;
  }
  bool start() {
    if (running_) return true;
    int rc = pg_ctl({"start", "-w", "-t", "60", "-l", (dir_->path() / "server.log").string(), "-o",
                     "-p " + std::to_string(port_) + " -c listen_addresses=127.0.0.1 -k " +
                         dir_->path().string() +
                         " -c ssl=on -c fsync=" + (options_.fsync ? "on" : "off")});
    running_ = rc == 0;
    if (!running_) why_ = "pg_ctl start failed; see " + (dir_->path() / "server.log").string();
    return running_;
  }
  bool restart(std::string_view mode = "immediate") {
    stop(mode);
    return start();
  }
  // SIGSTOP (true) or SIGCONT (false) to the postmaster and every backend.
  void pause(bool stopped) {
    for (pid_t p : server_processes()) ::kill(p, stopped ? SIGSTOP : SIGCONT);
  }

 private:
  void setup() {
    for (const char* tool : {"initdb", "pg_ctl", "postgres"}) {
      if (!pgfs::exists(kPostgresBin / tool)) {
        why_ = "PostgreSQL server binaries not found under " + kPostgresBin.string() +
               " (scripts/setup.sh --tests installs postgresql-15)";
        return;
      }
    }
    dir_ = std::make_unique<ServerDir>();
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) {
        why_ = "running as root and no unprivileged postgres user exists";
        return;
      }
      owner_ = std::make_pair(pw->pw_uid, pw->pw_gid);
      // The server's user must own the directory and reach it.
      if (::chown(dir_->path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        why_ = "cannot hand the server directory to the postgres user";
        return;
      }
    }
    ::chmod(dir_->path().c_str(), 0700);
    pgfs::create_directories(dir_->path() / "scratch");
    password_ = "pw '\"; " + quorvanta::to_hex(quorvanta::secure_random_bytes(12));
    const pgfs::path pwfile = dir_->path() / "pwfile";
    { std::ofstream(pwfile) << password_ << "\n"; }
    if (!make_certificates()) {
      why_ = "cannot create the test certificates with openssl";
      return;
    }
    if (owner_) {
      for (const auto& e : pgfs::recursive_directory_iterator(dir_->path()))
        (void)::chown(e.path().c_str(), owner_->first, owner_->second);
    }
    const pgfs::path log = dir_->path() / "initdb.log";
    int rc = run_program({(kPostgresBin / "initdb").string(), "-D", data().string(), "-U", user_,
                          "--auth=scram-sha-256", "--pwfile=" + pwfile.string(), "-E", "UTF8",
                          "--no-locale", "--no-sync"},
                         log, owner_);
    pgfs::remove(pwfile);
    if (rc != 0) {
      why_ = "initdb failed; see " + log.string();
      return;
    }
    // TLS: the server's certificate and key inside its data directory.
    for (const char* f : {"server.crt", "server.key"}) {
      pgfs::copy_file(dir_->path() / f, data() / f, pgfs::copy_options::overwrite_existing);
      ::chmod((data() / f).c_str(), 0600);
      if (owner_) (void)::chown((data() / f).c_str(), owner_->first, owner_->second);
    }
    port_ = free_port();
    initialized_ = true;
    start();
  }

  pgfs::path data() const { return dir_->path() / "data"; }

  int pg_ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {(kPostgresBin / "pg_ctl").string(), "-D", data().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, dir_->path() / "pg_ctl.log", owner_);
  }

  bool make_certificates() {
    const std::string d = dir_->path().string();
    const std::string openssl = "/usr/bin/openssl";
    if (!pgfs::exists(openssl)) return false;
    const pgfs::path log = dir_->path() / "openssl.log";
    auto ok = [&](std::vector<std::string> a) {
      a.insert(a.begin(), openssl);
      return run_program(a, log) == 0;
    };
    const pgfs::path ext = dir_->path() / "san.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
    return ok({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj",
               "/CN=quorvanta test CA"}) &&
           ok({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", d + "/other-ca.key", "-out", d + "/other-ca.pem", "-days", "2",
               "-subj", "/CN=another CA"}) &&
           ok({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
               "/CN=127.0.0.1"}) &&
           ok({"x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
               d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt", "-days", "2",
               "-extfile", ext.string()});
  }

  std::optional<pid_t> postmaster_pid() const {
    std::ifstream in(data() / "postmaster.pid");
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }

  static bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
  }

  std::vector<pid_t> server_processes() const {
    std::vector<pid_t> out;
    auto pm = postmaster_pid();
    if (!pm) return out;
    out.push_back(*pm);
    for (const auto& e : pgfs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string line;
      std::getline(stat, line);
      std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      long ppid = 0;
      if (rest >> state >> ppid && ppid == *pm) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  // Stops the server by its pid, whatever state it is in.
  void kill_now() {
    if (!dir_) return;
    if (auto pid = postmaster_pid(); pid && !gone(*pid)) {
      pause(false);
      ::kill(*pid, SIGQUIT);
      for (int i = 0; i < 200 && !gone(*pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!gone(*pid)) {
        for (pid_t p : server_processes()) ::kill(p, SIGKILL);
      }
    }
    running_ = false;
  }

  PostgresServerOptions options_;
  std::unique_ptr<ServerDir> dir_;
  std::optional<std::pair<uid_t, gid_t>> owner_;
  std::string user_ = "quorvanta";
  std::string password_;
  std::uint16_t port_ = 0;
  bool initialized_ = false;
  bool running_ = false;
  std::string why_;
};

}  // namespace qvtest
