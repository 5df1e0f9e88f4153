// Test-only helpers of the service tests: a raw loopback HTTP client, an
// in-process gate server on an ephemeral port, deployment directories and
// the paths of the service's programs (temporary directories and free
// ports come from the test kit).
//
// Thread-safety: the free functions hold no state; one TestServer is used
// from the test's thread while it serves on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvanta/core/files.h"
#include "quorvanta/core/json.h"
#include "quorvanta/core/process.h"
#include "quorvanta/core/testkit/ports.h"
#include "quorvanta/core/testkit/testkit.h"
#include "quorvanta/service/deployment.h"
#include "quorvanta/service/gate_http.h"
#include "quorvanta/service/gate_service.h"
#include "quorvanta/service/http_log.h"
#include "quorvanta/service/http_server.h"

namespace qvtest::service {

namespace fs = std::filesystem;

using quorvanta::Ed25519KeyPair;
using quorvanta::GateService;
using quorvanta::GateServiceOptions;
using quorvanta::HttpServer;
using quorvanta::HttpServerOptions;
using quorvanta::kDefaultConfig;
using quorvanta::kDefaultPolicy;
using quorvanta::Object;
using quorvanta::parse_json;
using quorvanta::to_compact_json;
using quorvanta::to_config_json;
using quorvanta::Value;
using qvtest::free_port;

struct RawResponse {
  std::string raw;
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  Value json() const { return parse_json(body); }
};

inline RawResponse parse_raw_response(std::string raw) {
  RawResponse r;
  r.raw = std::move(raw);
  std::size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = r.raw.substr(0, end);
  r.body = r.raw.substr(end + 4);
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.status_line = line;
  if (line.size() >= 12) r.status = std::stoi(line.substr(9, 3));
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t c = line.find(": ");
    if (c != std::string::npos) r.headers.emplace_back(line.substr(0, c), line.substr(c + 2));
  }
  return r;
}

struct LoopbackOptions {
  // The loopback address to connect from (any of 127.0.0.0/8), so a test
  // can be several clients; empty: the kernel's choice.
  std::string from;
  // The receive buffer, set before connecting (a reader that lets the
  // server's answer pile up); 0: the system's default.
  int receive_buffer = 0;
};

inline int connect_loopback(std::uint16_t port, const LoopbackOptions& options = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  auto fail = [fd](const char* what) {
    const int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string(what) + " failed: " + std::strerror(e));
  };
  if (options.receive_buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                                                 sizeof options.receive_buffer) != 0) {
    fail("setsockopt");
  }
  if (!options.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, options.from.c_str(), &local.sin_addr) != 1) {
      errno = EINVAL;
      fail("inet_pton");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind");
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  return fd;
}

inline void send_all_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the server may close early (oversized bodies)
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes (or the time-out passes).
inline std::string read_all(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) break;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    out.append(b, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends raw request bytes and reads the whole response.
inline RawResponse raw_exchange(std::uint16_t port, std::string_view bytes) {
  int fd = connect_loopback(port);
  send_all_bytes(fd, bytes);
  std::string raw = read_all(fd);
  ::close(fd);
  return parse_raw_response(std::move(raw));
}

inline RawResponse http(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::optional<std::string>& body = std::nullopt) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (body) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n";
  }
  req += "\r\n";
  if (body) req += *body;
  return raw_exchange(port, req);
}

inline RawResponse post_json(std::uint16_t port, const std::string& path, const Value& body) {
  return http(port, "POST", path, to_compact_json(body));
}

// Collects the service's log lines while it lives (one at a time: it owns
// the process's log sink). Thread-safe: lines arrive from the server's
// threads while the test reads them.
class LogCapture {
 public:
  LogCapture() {
    quorvanta::set_log_sink([this](std::string_view l) {
      std::lock_guard lock(m_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { quorvanta::set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // How many lines are exactly `line`.
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  // Every line, each ended by a line feed.
  std::string text() const {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// A gate server on an ephemeral loopback port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<GateService> service,
                      std::chrono::milliseconds read_timeout = std::chrono::seconds(10),
                      std::size_t max_connections = HttpServerOptions{}.max_connections)
      : TestServer(service, test_options(read_timeout, max_connections),
                   quorvanta::gate_handler(service)) {}
  // The same with the caller's own options and handler (a protected gate,
  // a hostile-load setting).
  TestServer(std::shared_ptr<GateService> service, HttpServerOptions options,
             quorvanta::HttpHandler handler)
      : service_(std::move(service)) {
    server_ = std::make_unique<HttpServer>(std::move(handler), std::move(options));
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }
  HttpServer& server() { return *server_; }
  GateService& service() { return *service_; }

  // The gate's options on 127.0.0.1 with the given bounds. Every client of
  // a test shares one address and some send bursts of requests: the tests of
  // those two bounds set them themselves.
  static HttpServerOptions test_options(std::chrono::milliseconds read_timeout,
                                        std::size_t max_connections) {
    HttpServerOptions o = quorvanta::gate_server_options("127.0.0.1", 0);
    o.read_timeout = read_timeout;
    o.max_connections = max_connections;
    o.max_connections_per_client = 0;
    o.max_queued_requests = 1024;
    return o;
  }

 private:
  std::shared_ptr<GateService> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

inline std::shared_ptr<GateService> demo_service() {
  return std::make_shared<GateService>(GateServiceOptions{
      .issuer_key = Ed25519KeyPair::generate(),
      .executor_key = Ed25519KeyPair::generate(),
      .trusted_policy_issuers = {"urn:person:space-owner"},
  });
}

inline Value demo_request(std::string_view action = "open", int risk_tier = 1) {
  return parse_json(
      R"({"agent":"urn:robot:delivery-1","target":"urn:space:demo:door-7","action":")" +
      std::string(action) + R"(","purpose":"delivery","context":{"risk_tier":)" +
      std::to_string(risk_tier) + "}}");
}

using qvtest::TempDir;

// Writes `text` to `p`, making its parent directories first.
inline void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  quorvanta::write_file(p, text);
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A deployment directory with the default policy and configuration.
inline void init_deployment(const fs::path& dir, std::optional<std::int64_t> port = std::nullopt) {
  put_file(dir / "policy.json", to_config_json(kDefaultPolicy));
  Object config = kDefaultConfig;
  if (port) config["port"] = *port;
  put_file(dir / "config.json", to_config_json(config));
}

inline std::string program(const std::string& name) {
  return (qvtest::binary_dir() / "quorvanta" / "service" / name).string();
}

// Replaces `from` by `to` (of the same length) in the file `p` and gives
// it back its modification time: a change that neither the file's size
// nor its time shows, which only reading the file again finds.
inline void edit_unseen(const fs::path& p, std::string_view from, std::string_view to) {
  const auto mtime = fs::last_write_time(p);
  std::string text = slurp(p);
  const std::size_t at = text.find(from);
  if (at == std::string::npos || from.size() != to.size())
    throw std::runtime_error("edit_unseen: no same-length replacement");
  text.replace(at, from.size(), to);
  quorvanta::write_file(p, text);
  fs::last_write_time(p, mtime);
}

// A program started for a test; a wait() without its own time-out gives
// up (killing it) two minutes after the start.
inline quorvanta::RunningProcess start_child(const fs::path& program,
                                             const std::vector<std::string>& args,
                                             const fs::path& cwd = {}) {
  return quorvanta::RunningProcess(program, args,
                                   {.working_directory = cwd, .timeout = std::chrono::minutes(2)});
}

}  // namespace qvtest::service
