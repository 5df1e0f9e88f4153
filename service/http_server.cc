/*
 * A small blocking HTTP/1.0 server on one IPv4 socket: each connection answers exactly one request
 * and then closes. serve() runs the accept loop on the caller's thread and waits whenever
 * max_connections are active. Each accepted socket goes either to an idle parked thread through
 * `pending` or to a new thread registered in `threads`. A connection thread parses the header with
 * Beast, builds an HttpRequest whose body is read on demand, calls the handler, writes the
 * response, and drains the socket before closing. stop() sets `stopping` and writes to a pipe to
 * wake the poll; the destructor joins threads. Shared counters live in State under one mutex, and
 * logging has its own mutex and sink.
 */
#include "service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvanta {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// A function-local static, built on first use and shared by every caller of log_line and
// set_log_sink.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Case-insensitive ASCII comparison for header names. Strings of different lengths are unequal
// without looking at their characters.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string escape_json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", u);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Milliseconds left until `deadline` (0 when passed).
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Capped at 2^30 ms so the value fits the int that poll takes.
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

enum class ReadStatus { Data, Closed, TimedOut, Failed };

// Waits for data until the deadline and reads what is there.
ReadStatus recv_some(int fd, Clock::time_point deadline, std::string& out, std::size_t max) {
  for (;;) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return ReadStatus::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::Failed;
    }
    if (r == 0) return ReadStatus::TimedOut;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadStatus::Failed;
    }
    if (n == 0) return ReadStatus::Closed;
    out.append(chunk, static_cast<std::size_t>(n));
    return ReadStatus::Data;
  }
}

// MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE. Partial sends loop
// until everything is sent, and false is returned on any other error.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Held through a shared_ptr by the server and by every connection thread, so a thread that is
// detached at destruction keeps State alive until it ends.
struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions options;
  std::string host;
  std::uint16_t port = 0;
  // -1 means not open. serve() closes the socket and resets this, so ~State does not close it a
  // second time.
  int listen_fd = -1;
  // Both ends of the wake pipe: stop() writes one byte to wake_write, and serve() polls wake_read.
  int wake_read = -1;
  int wake_write = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  // Counts the accepted sockets not yet finished. serve increments it before handing a socket
  // over, and connection_loop decrements it after serve_connection returns.
  std::size_t active = 0;
  bool stopping = false;
  // True while serve()'s loop runs. The destructor waits for it to turn false before it stops
  // joining.
  bool serving = false;

  // Connection threads are kept for the next connection instead of ending
  // after each one: creating and tearing down a thread (its stack and the
  // libraries' per-thread state) costs more than a short request. A parked
  // thread waits on `work_cv` for an accepted socket in `pending`; it ends
  // after kIdleLinger without work, or when the server stops. Still one
  // thread per open connection, so `active` and max_connections mean what
  // they did.
  static constexpr std::size_t kMaxIdleThreads = 64;
  static constexpr std::chrono::seconds kIdleLinger{10};
  std::condition_variable work_cv;
  std::vector<int> pending;
  // Threads parked on work_cv. serve hands a socket over only while idle exceeds pending.size(),
  // that is, while some parked thread has not yet been claimed.
  std::size_t idle = 0;
  // Every connection thread is joinable and kept here until it has ended:
  // a finished thread leaves its id in `finished` and is joined by the
  // accept loop or the destructor, so no thread (nor the libraries'
  // per-thread state it holds) outlives the server.
  std::unordered_map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> finished;

  // Takes the finished threads out of `threads`; the caller joins them
  // without holding the lock. Call with `mutex` held.
  std::vector<std::thread> take_finished() {
    // An id whose thread is no longer in `threads` is skipped. The caller joins the returned
    // threads after releasing the lock.
    std::vector<std::thread> done;
    for (auto id : finished) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      done.push_back(std::move(it->second));
      threads.erase(it);
    }
    finished.clear();
    return done;
  }

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }

  // With json_errors, the message `bad "x"` becomes the body {"error":"bad \"x\""}. Otherwise the
  // message is sent as text with a line break. Content-Length is always set.
  HttpResponse own_error(int status, std::string_view message) const {
    HttpResponse r;
    r.status = status;
    if (options.json_errors) {
      r.body = "{\"error\":" + escape_json_text(message) + "}";
      r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    } else {
      r.body = std::string(message) + "\n";
      r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    }
    r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    return r;
  }

  // The status line is always HTTP/1.0 and no Connection header is added, since the connection
  // closes after this response. send_all's result is not looked at.
  void write_response(int fd, const HttpResponse& r) const {
    std::string out;
    out.reserve(256 + r.body.size());
    out += "HTTP/1.0 ";
    out += std::to_string(r.status);
    out += ' ';
    out += http_reason(r.status);
    out += "\r\nServer: ";
    out += options.server_name;
    out += "\r\nDate: ";
    out += http_date();
    out += "\r\n";
    for (const auto& [name, value] : r.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "\r\n";
    out += r.body;
    send_all(fd, out);
  }

  // Half-closes and drains what the client still sends (briefly), so the
  // response is not lost to a reset when the body was not read.
  void finish(int fd) const {
    ::shutdown(fd, SHUT_WR);
    // The drain lasts at most min(read_timeout, 1 s) and at most 8 MiB, so a client that keeps
    // sending cannot hold the thread.
    auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(
                                       options.read_timeout, std::chrono::milliseconds(1000));
    std::string sink;
    std::size_t drained = 0;
    while (drained < 8u * 1024 * 1024) {
      sink.clear();
      if (recv_some(fd, deadline, sink, 16384) != ReadStatus::Data) break;
      drained += sink.size();
    }
    ::close(fd);
  }

  void serve_connection(int fd) const {
    // One deadline covers the whole header read and every later body read, since read_body
    // captures it.
    auto deadline = Clock::now() + options.read_timeout;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options.read_timeout.count() / 1000);
    // The send timeout is read_timeout split into seconds and microseconds: 2500 ms becomes 2 s
    // and 500000 µs. It bounds write_response against a client that does not read.
    tv.tv_usec = static_cast<suseconds_t>((options.read_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    http::request_parser<http::empty_body> parser;
    // recv below asks for max_header_bytes + 1 bytes, so an oversized header reaches the parser
    // and fails with header_limit.
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    // With empty_body, no body limit and eager(false), the parser stops after the header. Body
    // bytes stay in buf for read_body.
    parser.body_limit(boost::none);
    parser.eager(false);
    std::string buf;
    for (;;) {
      if (!buf.empty()) {
        boost::system::error_code ec;
        // put consumes n bytes. Whatever it did not use stays at the front of buf.
        std::size_t n = parser.put(boost::asio::buffer(buf.data(), buf.size()), ec);
        buf.erase(0, n);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          log_notice("malformed request: " + ec.message());
          // Example: a header over the limit gets 431, any other parse error gets 400.
          int status = ec == http::error::header_limit ? 431 : 400;
          write_response(fd, own_error(status, "bad request: " + ec.message()));
          finish(fd);
          return;
        }
        if (parser.is_header_done()) break;
      }
      ReadStatus st = recv_some(fd, deadline, buf, options.max_header_bytes + 1);
      if (st == ReadStatus::Data) continue;
      if (st == ReadStatus::TimedOut) {
        log_notice("request timed out");
      } else if (!buf.empty() || parser.got_some()) {
        log_notice("connection closed before the request was complete");
      }
      ::close(fd);
      return;
    }

    const auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Beast stores the version as major*10+minor, so 11 becomes "HTTP/1.1".
    req.version = "HTTP/" + std::to_string(msg.version() / 10) + "." +
                  std::to_string(msg.version() % 10);
    std::string_view t = req.target;
    // The fragment is cut off first, then the target is split at the first '?'. For example,
    // "/a?b=1#f" gives path "/a" and query "b=1".
    std::size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    std::size_t q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()),
                                                       std::string(f.value()));
    // content_length stays unset for chunked requests.
    req.chunked = parser.chunked();
    if (!req.chunked) {
      if (auto cl = parser.content_length()) req.content_length = *cl;
    }
    // Captures buf and fd by reference and value, so it is valid only while the handler runs in
    // this call. It uses buffered bytes first, then receives until n bytes are read, and throws
    // HttpClientGone on timeout or close.
    req.read_body = [&buf, fd, deadline](std::size_t n) {
      std::string body;
      body.reserve(n);
      std::size_t take = std::min(n, buf.size());
      body.append(buf, 0, take);
      buf.erase(0, take);
      while (body.size() < n) {
        ReadStatus st = recv_some(fd, deadline, body, n - body.size());
        if (st == ReadStatus::TimedOut) throw HttpClientGone("request timed out");
        if (st != ReadStatus::Data)
          throw HttpClientGone("connection closed before the request was complete");
      }
      return body;
    };

    HttpResponse resp;
    // Methods outside options.methods get 501 without the handler being called.
    bool known = std::find(options.methods.begin(), options.methods.end(), req.method) !=
                 options.methods.end();
    if (!known) {
      resp = own_error(501, "unsupported method (" + req.method + ")");
    } else {
      try {
        resp = handler(req);
      } catch (const HttpClientGone& e) {
        log_notice(e.what());
        ::close(fd);
        return;
      } catch (const std::exception& e) {
        // Any other exception from the handler becomes a 500 whose message starts with "Error: ".
        resp = own_error(500, std::string("Error: ") + e.what());
      }
    }
    write_response(fd, resp);
    log_line("[quorvanta] \"" + req.request_line() + "\" " + std::to_string(resp.status) + " -");
    finish(fd);
  }
};

// Returns the first header whose name matches, ignoring case. Later duplicates are not seen.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) return v;
  return std::nullopt;
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.handler = std::move(handler);
  s.options = std::move(options);
  s.host = s.options.host;

  addrinfo hints{};
  // IPv4 only. AI_PASSIVE with an empty host binds every local interface.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(s.options.port);
  int rc = ::getaddrinfo(s.host.empty() ? nullptr : s.host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr)
    throw std::runtime_error("cannot resolve host " + s.host + ": " + ::gai_strerror(rc));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    throw std::runtime_error(std::string("cannot create socket: ") + std::strerror(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    throw std::runtime_error("cannot bind " + s.host + ":" + port_text + ": " + std::strerror(e));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, s.options.backlog) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(e));
  }
  // Reads back the bound port, so port 0 in the options reports the port the system chose.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  s.port = ntohs(bound.sin_port);
  s.listen_fd = fd;
  int pipefd[2];
  // Non-blocking, so stop()'s one-byte write cannot block even when stop runs more than once.
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("cannot create pipe: ") + std::strerror(errno));
  s.wake_read = pipefd[0];
  s.wake_write = pipefd[1];
}

HttpServer::~HttpServer() {
  stop();
  State& s = *state_;
  // The wait is bounded at read_timeout plus 5 s, covering a connection that is still reading.
  auto deadline = std::chrono::steady_clock::now() + s.options.read_timeout + std::chrono::seconds(5);
  std::unique_lock lock(s.mutex);
  for (;;) {
    std::vector<std::thread> done = s.take_finished();
    // Checked before joining; after a join the loop runs again so that threads finishing meanwhile
    // are collected too.
    bool all_ended = !s.serving && s.threads.empty();
    if (!done.empty()) {
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
      continue;
    }
    if (all_ended) break;
    // Woken by connection_thread and by serve()'s final notify.
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A connection still being served past every deadline: let it finish
      // on its own rather than hang the owner.
      for (auto& [id, t] : s.threads) t.detach();
      s.threads.clear();
      break;
    }
  }
}

std::uint16_t HttpServer::port() const { return state_->port; }
const std::string& HttpServer::host() const { return state_->host; }

std::size_t HttpServer::active_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

bool HttpServer::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // True only when active reached 0 within the timeout.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->active == 0; });
}

void HttpServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // serve() checks this flag at its start, so a stop() before serve() makes serve() return
    // immediately.
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->work_cv.notify_all();
  char b = 1;
  // The byte is never read, so every later poll in serve() sees the pipe readable and ends the
  // loop. The (void)! discards the return value.
  if (state_->wake_write >= 0) (void)!::write(state_->wake_write, &b, 1);
}

namespace {

void connection_loop(const std::shared_ptr<HttpServer::State>& s, int fd) {
  for (;;) {
    try {
      s->serve_connection(fd);
    } catch (...) {
      ::close(fd);
    }
    {
      std::lock_guard lock(s->mutex);
      --s->active;
    }
    s->cv.notify_all();

    std::unique_lock lock(s->mutex);
    // When stopping, or when 64 threads are already parked, the thread ends instead of waiting for
    // work.
    if (s->stopping || s->idle >= HttpServer::State::kMaxIdleThreads) return;
    ++s->idle;
    // Waits until a socket is pending, the server stops, or kIdleLinger passes.
    s->work_cv.wait_for(lock, HttpServer::State::kIdleLinger, [&] { return s->stopping || !s->pending.empty(); });
    --s->idle;
    // A socket handed over is always served, also while stopping: it was
    // accepted and counted as active.
    if (s->pending.empty()) return;
    // Takes the most recently handed socket.
    fd = s->pending.back();
    s->pending.pop_back();
  }
}

// Records its id only after the last connection, so the accept loop or the destructor can join it.
void connection_thread(const std::shared_ptr<HttpServer::State>& s, int fd) {
  connection_loop(s, fd);
  {
    std::lock_guard lock(s->mutex);
    s->finished.push_back(std::this_thread::get_id());
  }
  s->cv.notify_all();
}

}  // namespace

void HttpServer::serve() {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard lock(s->mutex);
    if (s->stopping || s->listen_fd < 0) return;
    s->serving = true;
  }
  for (;;) {
    {
      std::unique_lock lock(s->mutex);
      // Back-pressure: at max_connections no accept happens, and new clients wait in the listen
      // backlog.
      s->cv.wait(lock, [&] { return s->stopping || s->active < s->options.max_connections; });
      if (s->stopping) break;
    }
    pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake_read, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the wake pipe ends the loop, including an error.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // On resource exhaustion the loop pauses 20 ms to avoid spinning. Other accept failures are
      // retried at once.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        log_notice(std::string("cannot accept: ") + std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    {
      std::lock_guard lock(s->mutex);
      // Counted before the handoff, so wait_idle and max_connections see the socket right away.
      ++s->active;
    }
    bool handed = false;
    {
      std::lock_guard lock(s->mutex);
      // Example: idle 2 and pending 1 hands the socket to a parked thread, while idle 1 and
      // pending 1 starts a new thread.
      if (s->idle > s->pending.size()) {
        s->pending.push_back(fd);
        handed = true;
      }
    }
    if (handed) {
      s->work_cv.notify_one();
      continue;
    }
    std::vector<std::thread> done;
    try {
      // Registered under the lock, so the thread cannot report itself
      // finished before it is known.
      std::lock_guard lock(s->mutex);
      // Constructing the thread may throw. The handler below then closes the socket and undoes the
      // increment of active.
      std::thread t([s, fd] { connection_thread(s, fd); });
      s->threads.emplace(t.get_id(), std::move(t));
      // Reaps finished threads under the same lock; they are joined after the lock is released.
      done = s->take_finished();
    } catch (const std::exception& e) {
      ::close(fd);
      {
        std::lock_guard lock(s->mutex);
        --s->active;
      }
      log_notice(std::string("cannot start a connection thread: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : done) t.join();
  }
  {
    std::lock_guard lock(s->mutex);
    if (s->listen_fd >= 0) {
      ::close(s->listen_fd);
      s->listen_fd = -1;
    }
    // Cleared under the lock, so the destructor sees serving false only after the listening socket
    // is closed.
    s->serving = false;
  }
  s->cv.notify_all();
}

std::string_view http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Any status not listed is sent with the reason phrase "Unknown".
    default: return "Unknown";
  }
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char b[40];
  // Builds the fixed-width GMT date used in HTTP Date headers from gmtime_r, with English day and
  // month abbreviations.
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

void log_line(std::string_view line) {
  // The lock keeps lines from concurrent connection threads whole. Without a sink, the line is
  // written to stderr with a line break, and partial writes loop.
  std::lock_guard lock(log_mutex());
  if (log_sink()) {
    log_sink()(line);
    return;
  }
  std::string out(line);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_notice(std::string_view message) { log_line("[quorvanta] " + std::string(message)); }

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mutex());
  // An empty function sends output back to stderr.
  log_sink() = std::move(sink);
}

}  // namespace quorvanta
