#include "quorvanta/service/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorvanta {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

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

// Passes the request head to the parser line by line, holding back the
// Content-Length header lines: their value is the handler's to read (an
// empty value or a long run of digits is not a malformed request here),
// and a request without a body must not fail for its header. The request
// line streams through at once, so a malformed one is refused as early as
// before.
struct HeadFilter {
  bool in_request_line = true;
  bool done = false;
  // Continuation lines of a held-back header are held back too.
  bool holding = false;
  std::optional<std::pair<std::string, std::string>> content_length;  // name, value

  // Moves every byte of `in` that can be decided to `out` (or drops it).
  void take(std::string& in, std::string& out) {
    std::size_t pos = 0;
    while (!done) {
      const std::size_t nl = in.find('\n', pos);
      if (in_request_line) {
        if (nl == std::string::npos) {
          out.append(in, pos, std::string::npos);
          pos = in.size();
          break;
        }
        out.append(in, pos, nl + 1 - pos);
        pos = nl + 1;
        in_request_line = false;
        continue;
      }
      if (nl == std::string::npos) break;
      const std::string_view line(in.data() + pos, nl + 1 - pos);
      pos = nl + 1;
      if (line == "\r\n" || line == "\n") {
        out.append(line);
        done = true;
        break;
      }
      if (line.front() == ' ' || line.front() == '\t') {
        if (!holding) out.append(line);
        continue;
      }
      const std::size_t colon = line.find(':');
      holding = colon != std::string_view::npos && ieq(line.substr(0, colon), "content-length");
      if (!holding) {
        out.append(line);
        continue;
      }
      if (!content_length) {
        std::string_view v = line.substr(colon + 1);
        auto ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!v.empty() && ows(v.front())) v.remove_prefix(1);
        while (!v.empty() && ows(v.back())) v.remove_suffix(1);
        content_length.emplace(std::string(line.substr(0, colon)), std::string(v));
      }
    }
    in.erase(0, pos);
  }
};

}  // namespace

struct HttpServer::State {
  struct Conn;
  using ConnPtr = std::shared_ptr<Conn>;
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  HttpHandler handler;
  HttpServerOptions options;
  std::string host;
  std::uint16_t port = 0;

  // Declared before the I/O objects: a connection destroyed with the
  // io_context still counts itself out here.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::size_t active = 0;  // open connections
  bool stopping = false;
  bool serving = false;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  std::optional<Guard> guard;
  // The rest is touched by the I/O thread only.
  bool closing = false;
  // Open connections, oldest first: the ones shed at the connection limit.
  std::list<ConnPtr> conns;
  std::array<char, 65536> read_buffer{};
  std::unique_ptr<asio::thread_pool> pool;

  enum class Phase { Reading, Working, Writing, Draining, Closed };

  // One connection. Its socket is used by the I/O thread only, except while
  // Working, when the worker running the handler may read the rest of a
  // body from it (the I/O thread leaves it alone then).
  struct Conn : std::enable_shared_from_this<Conn> {
    State& s;
    tcp::socket socket;
    asio::steady_timer timer;
    std::uint64_t timer_generation = 0;
    Phase phase = Phase::Reading;
    std::list<ConnPtr>::iterator position;
    Clock::time_point deadline;
    std::string buf;   // received, not yet passed on
    std::string head;  // passed on, not yet taken by the parser
    HeadFilter filter;
    std::optional<http::request_parser<http::empty_body>> parser;
    bool head_done = false;
    std::size_t body_needed = 0;
    HttpRequest request;
    std::string out;
    std::string log_after;  // the response's log line
    std::size_t drained = 0;

    Conn(State& state, tcp::socket sock) : s(state), socket(std::move(sock)), timer(state.ioc) {
      std::lock_guard lock(s.mutex);
      ++s.active;
    }
    ~Conn() {
      {
        std::lock_guard lock(s.mutex);
        --s.active;
      }
      s.cv.notify_all();
    }
  };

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

  std::string format_response(const HttpResponse& r) const {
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
    return out;
  }

  // --- I/O thread -------------------------------------------------------

  void close(const ConnPtr& c, bool reset = false) {
    if (c->phase == Phase::Closed) return;
    c->phase = Phase::Closed;
    ++c->timer_generation;
    c->timer.cancel();
    boost::system::error_code ec;
    if (reset) c->socket.set_option(asio::socket_base::linger(true, 0), ec);
    c->socket.close(ec);
    conns.erase(c->position);
  }

  void arm(const ConnPtr& c, Clock::time_point deadline) {
    c->deadline = deadline;
    const std::uint64_t generation = ++c->timer_generation;
    c->timer.expires_at(deadline);
    c->timer.async_wait([this, c, generation](const boost::system::error_code& ec) {
      if (ec || generation != c->timer_generation) return;
      on_deadline(c);
    });
  }

  void on_deadline(const ConnPtr& c) {
    switch (c->phase) {
      case Phase::Reading:
        log_notice("request timed out");
        close(c);
        break;
      case Phase::Writing:
        log_notice("response timed out");
        if (!c->log_after.empty()) log_line(c->log_after);
        close(c, true);
        break;
      case Phase::Draining:
        close(c);
        break;
      case Phase::Working:  // the worker keeps to the request deadline itself
      case Phase::Closed:
        break;
    }
  }

  // Closes the oldest connection still reading its request (or, when there
  // is none, the oldest one draining after its answer); false when there is
  // neither. Connections whose request is being handled or answered stay.
  bool shed_oldest() {
    for (Phase phase : {Phase::Reading, Phase::Draining}) {
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if ((*it)->phase != phase) continue;
        ConnPtr c = *it;
        if (phase == Phase::Reading)
          log_notice("connection closed at the connection limit before its request was complete");
        close(c);
        return true;
      }
    }
    return false;
  }

  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (closing) return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec.value() == ENFILE) {
          log_notice("cannot accept: " + ec.message());
          if (shed_oldest()) {
            accept();
            return;
          }
          accept_retry.expires_after(std::chrono::milliseconds(20));
          accept_retry.async_wait([this](const boost::system::error_code& e) {
            if (!e && !closing) accept();
          });
          return;
        }
        if (ec == asio::error::operation_aborted) return;
        accept();
        return;
      }
      if (conns.size() >= options.max_connections && !shed_oldest()) {
        log_notice("connection refused: every connection is busy with a request");
        boost::system::error_code ignored;
        socket.close(ignored);
        accept();
        return;
      }
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
      auto c = std::make_shared<Conn>(*this, std::move(socket));
      c->parser.emplace();
      c->parser->header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      c->parser->body_limit(boost::none);
      c->parser->eager(false);
      conns.push_back(c);
      c->position = std::prev(conns.end());
      arm(c, Clock::now() + options.read_timeout);
      wait_readable(c);
      accept();
    });
  }

  void wait_readable(const ConnPtr& c) {
    c->socket.async_wait(tcp::socket::wait_read, [this, c](const boost::system::error_code& ec) {
      if (c->phase != Phase::Reading && c->phase != Phase::Draining) return;
      if (ec) {
        close(c);
        return;
      }
      on_readable(c);
    });
  }

  void on_readable(const ConnPtr& c) {
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = c->socket.read_some(asio::buffer(read_buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        wait_readable(c);
        return;
      }
      if (ec) {
        if (c->phase == Phase::Reading &&
            (c->head_done || !c->buf.empty() || !c->head.empty() || c->parser->got_some()))
          log_notice("connection closed before the request was complete");
        close(c);
        return;
      }
      if (c->phase == Phase::Draining) {
        c->drained += n;
        if (c->drained >= 8u * 1024 * 1024) {
          close(c);
          return;
        }
        continue;
      }
      c->buf.append(read_buffer.data(), n);
      progress(c);
      if (c->phase != Phase::Reading) return;
    }
  }

  // Advances the request with what was received: the head through the
  // parser, then the body the handler will read; dispatches once complete.
  void progress(const ConnPtr& c) {
    if (!c->head_done) {
      auto& parser = *c->parser;
      for (;;) {
        c->filter.take(c->buf, c->head);
        if (!c->filter.done && c->buf.size() > options.max_header_bytes) {
          refuse(c, http::error::header_limit);
          return;
        }
        if (c->head.empty()) return;
        boost::system::error_code ec;
        const std::size_t used = parser.put(asio::buffer(c->head.data(), c->head.size()), ec);
        c->head.erase(0, used);
        if (ec == http::error::need_more) {
          return;
        } else if (ec) {
          refuse(c, ec);
          return;
        }
        if (parser.is_header_done()) break;
        if (used == 0) return;
      }
      build_request(c);
      c->head_done = true;
      const bool known = std::find(options.methods.begin(), options.methods.end(),
                                   c->request.method) != options.methods.end();
      if (!known) {
        respond(c,
                format_response(own_error(501, "unsupported method (" + c->request.method + ")")),
                request_log_line(c->request.request_line(), 501));
        return;
      }
      if (options.body_length) {
        if (auto n = options.body_length(c->request)) c->body_needed = *n;
      }
    }
    if (c->buf.size() < c->body_needed) return;
    dispatch(c);
  }

  static std::string request_log_line(const std::string& request_line, int status) {
    return "[quorvanta] \"" + request_line + "\" " + std::to_string(status) + " -";
  }

  void build_request(const ConnPtr& c) {
    const auto& msg = c->parser->get();
    HttpRequest& req = c->request;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version =
        "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
    std::string_view t = req.target;
    std::size_t hash = t.find('#');
    if (hash != std::string_view::npos) t = t.substr(0, hash);
    std::size_t q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (c->filter.content_length) {
      req.headers.emplace_back(c->filter.content_length->first, c->filter.content_length->second);
      req.content_length = c->filter.content_length->second;
    }
    req.chunked = c->parser->chunked();
    c->parser.reset();
    // Runs on the worker: the body bytes already received, then (only when
    // the handler asks for more than was read ahead) the socket itself,
    // within the request deadline.
    Conn* raw = c.get();
    req.read_body = [raw](std::size_t n) {
      std::string body;
      body.reserve(n);
      const std::size_t take = std::min(n, raw->buf.size());
      body.append(raw->buf, 0, take);
      raw->buf.erase(0, take);
      const int fd = raw->socket.native_handle();
      while (body.size() < n) {
        ReadStatus st = recv_some(fd, raw->deadline, body, n - body.size());
        if (st == ReadStatus::TimedOut) throw HttpClientGone("request timed out");
        if (st != ReadStatus::Data)
          throw HttpClientGone("connection closed before the request was complete");
      }
      return body;
    };
  }

  void refuse(const ConnPtr& c, const boost::system::error_code& ec) {
    log_notice("malformed request: " + ec.message());
    const int status = ec == http::error::header_limit ? 431 : 400;
    std::string line;
    const auto& m = c->parser->get();
    if (!m.target().empty()) {
      line = request_log_line(std::string(m.method_string()) + " " + std::string(m.target()) +
                                  " HTTP/" + std::to_string(m.version() / 10) + "." +
                                  std::to_string(m.version() % 10),
                              status);
    }
    respond(c, format_response(own_error(status, "bad request: " + ec.message())), line);
  }

  void dispatch(const ConnPtr& c) {
    c->phase = Phase::Working;
    asio::post(*pool, [this, c, work = asio::make_work_guard(ioc)]() mutable {
      HttpResponse response;
      std::optional<std::string> gone;
      try {
        response = handler(c->request);
      } catch (const HttpClientGone& e) {
        gone = e.what();
      } catch (const std::exception& e) {
        response = own_error(500, std::string("Error: ") + e.what());
      }
      std::string bytes = gone ? std::string() : format_response(response);
      std::string line =
          gone ? std::string() : request_log_line(c->request.request_line(), response.status);
      asio::post(ioc, [this, c, gone = std::move(gone), bytes = std::move(bytes),
                       line = std::move(line), work = std::move(work)]() mutable {
        if (c->phase != Phase::Working) return;
        if (gone) {
          log_notice(*gone);
          close(c);
          return;
        }
        respond(c, std::move(bytes), std::move(line));
      });
    });
  }

  // Writes the whole answer within the answer deadline, logs it, then
  // half-closes and briefly drains what the client still sends, so the
  // answer is not lost to a reset when the body was not read.
  void respond(const ConnPtr& c, std::string bytes, std::string line) {
    c->phase = Phase::Writing;
    c->out = std::move(bytes);
    c->log_after = std::move(line);
    auto limit = Clock::now() + options.write_timeout;
    if (closing) limit = std::min(limit, Clock::now() + std::chrono::seconds(1));
    arm(c, limit);
    asio::async_write(c->socket, asio::buffer(c->out),
                      [this, c](const boost::system::error_code& ec, std::size_t) {
                        if (c->phase != Phase::Writing) return;
                        if (!c->log_after.empty()) log_line(c->log_after);
                        c->log_after.clear();
                        if (ec) {
                          close(c, true);
                          return;
                        }
                        std::string().swap(c->out);
                        std::string().swap(c->buf);
                        boost::system::error_code ignored;
                        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        if (closing) {
                          close(c);
                          return;
                        }
                        c->phase = Phase::Draining;
                        arm(c, Clock::now() + std::min<std::chrono::milliseconds>(
                                                  options.read_timeout, std::chrono::seconds(1)));
                        wait_readable(c);
                      });
  }

  // Ends accepting; requests not yet complete are dropped, answers being
  // written get at most a second more, requests being handled finish.
  void begin_close() {
    closing = true;
    boost::system::error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    guard.reset();
    std::vector<ConnPtr> all(conns.begin(), conns.end());
    for (const ConnPtr& c : all) {
      if (c->phase == Phase::Reading || c->phase == Phase::Draining) {
        close(c);
      } else if (c->phase == Phase::Writing) {
        arm(c, std::min(c->deadline, Clock::now() + std::chrono::seconds(1)));
      }
    }
  }
};

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ieq(n, name)) return v;
  return std::nullopt;
}

std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(r.rlim_cur);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.handler = std::move(handler);
  s.options = std::move(options);
  s.host = s.options.host;
  // Each connection costs a descriptor: take every one the system allows,
  // and keep a margin below it for files, the database and the log.
  const std::size_t limit = raise_descriptor_limit();
  const std::size_t usable = limit > 256 ? limit - 128 : limit / 2;
  s.options.max_connections = std::max<std::size_t>(1, std::min(s.options.max_connections, usable));

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(s.options.port);
  int rc =
      ::getaddrinfo(s.host.empty() ? nullptr : s.host.c_str(), port_text.c_str(), &hints, &res);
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
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  s.port = ntohs(bound.sin_port);
  boost::system::error_code ec;
  s.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw std::runtime_error("cannot listen: " + ec.message());
  }
  std::size_t workers = s.options.worker_threads;
  if (workers == 0) workers = std::max<std::size_t>(4, 2 * std::thread::hardware_concurrency());
  s.pool = std::make_unique<asio::thread_pool>(workers);
}

HttpServer::~HttpServer() {
  stop();
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return !s.serving; });
  }
  s.pool->join();
}

std::uint16_t HttpServer::port() const { return state_->port; }
const std::string& HttpServer::host() const { return state_->host; }

std::size_t HttpServer::active_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

bool HttpServer::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->active == 0; });
}

void HttpServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  state_->cv.notify_all();
  State* s = state_.get();
  asio::post(s->ioc, [s] { s->begin_close(); });
}

void HttpServer::serve() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping || s.serving || !s.acceptor.is_open()) return;
    s.serving = true;
  }
  s.guard.emplace(asio::make_work_guard(s.ioc));
  s.accept();
  for (;;) {
    try {
      s.ioc.run();
      break;
    } catch (const std::exception& e) {
      log_notice(std::string("internal error: ") + e.what());
    }
  }
  {
    std::lock_guard lock(s.mutex);
    s.serving = false;
  }
  s.cv.notify_all();
}

std::string_view http_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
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
  std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

void log_line(std::string_view line) {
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
  log_sink() = std::move(sink);
}

}  // namespace quorvanta
