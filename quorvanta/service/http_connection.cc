#include "quorvanta/service/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "quorvanta/service/http_log.h"

namespace quorvanta {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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

}  // namespace

HttpConnection::HttpConnection(HttpServerShared& shared, tcp::socket socket)
    : s(shared), socket_(std::move(socket)), timer_(shared.ioc) {
  std::lock_guard lock(s.mutex);
  ++s.active;
  if (s.options.connections) s.options.connections->open.fetch_add(1, std::memory_order_relaxed);
}

HttpConnection::~HttpConnection() {
  {
    std::lock_guard lock(s.mutex);
    --s.active;
    if (s.options.connections) s.options.connections->open.fetch_sub(1, std::memory_order_relaxed);
  }
  s.cv.notify_all();
}

void HttpConnection::start() {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(s.options.max_header_bytes));
  parser_->body_limit(boost::none);
  parser_->eager(false);
  s.conns.push_back(shared_from_this());
  position_ = std::prev(s.conns.end());
  arm(Clock::now() + s.options.read_timeout);
  wait_readable();
}

void HttpConnection::close(bool reset) {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  ++timer_generation_;
  timer_.cancel();
  boost::system::error_code ec;
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
  s.conns.erase(position_);
}

void HttpConnection::end_of_serving() {
  if (phase_ == Phase::Reading || phase_ == Phase::Draining) {
    close();
  } else if (phase_ == Phase::Writing) {
    arm(std::min(deadline_, Clock::now() + std::chrono::seconds(1)));
  }
}

void HttpConnection::arm(Clock::time_point deadline) {
  deadline_ = deadline;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait(
      [this, c = shared_from_this(), generation](const boost::system::error_code& ec) {
        if (ec || generation != timer_generation_) return;
        on_deadline();
      });
}

void HttpConnection::on_deadline() {
  switch (phase_) {
    case Phase::Reading:
      log_notice("request timed out");
      close();
      break;
    case Phase::Writing:
      log_notice("response timed out");
      if (!log_after_.empty()) log_line(log_after_);
      close(true);
      break;
    case Phase::Draining:
      close();
      break;
    case Phase::Working:  // the worker keeps to the request deadline itself
    case Phase::Closed:
      break;
  }
}

void HttpConnection::wait_readable() {
  socket_.async_wait(tcp::socket::wait_read,
                     [this, c = shared_from_this()](const boost::system::error_code& ec) {
                       if (phase_ != Phase::Reading && phase_ != Phase::Draining) return;
                       if (ec) {
                         close();
                         return;
                       }
                       on_readable();
                     });
}

void HttpConnection::on_readable() {
  // Keeps this connection alive while it may close itself below.
  [[maybe_unused]] const auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(s.read_buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      wait_readable();
      return;
    }
    if (ec) {
      if (phase_ == Phase::Reading &&
          (head_done_ || !buf_.empty() || !head_.empty() || parser_->got_some()))
        log_notice("connection closed before the request was complete");
      close();
      return;
    }
    if (phase_ == Phase::Draining) {
      drained_ += n;
      if (drained_ >= 8u * 1024 * 1024) {
        close();
        return;
      }
      continue;
    }
    buf_.append(s.read_buffer.data(), n);
    progress();
    if (phase_ != Phase::Reading) return;
  }
}

void HttpConnection::progress() {
  if (!head_done_) {
    auto& parser = *parser_;
    for (;;) {
      filter_.take(buf_, head_);
      if (!filter_.done && buf_.size() > s.options.max_header_bytes) {
        refuse(http::error::header_limit);
        return;
      }
      if (head_.empty()) return;
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(head_.data(), head_.size()), ec);
      head_.erase(0, used);
      if (ec == http::error::need_more) {
        return;
      } else if (ec) {
        refuse(ec);
        return;
      }
      if (parser.is_header_done()) break;
      if (used == 0) return;
    }
    make_request();
    head_done_ = true;
    const bool known = std::find(s.options.methods.begin(), s.options.methods.end(),
                                 request_.method) != s.options.methods.end();
    if (!known) {
      respond(format_response(error_response(501, "unsupported method (" + request_.method + ")",
                                             s.options.json_errors),
                              s.options.server_name, http_date(), request_.method == "HEAD"),
              answer_log_line(501));
      return;
    }
    if (s.options.body_length) {
      if (auto n = s.options.body_length(request_)) body_needed_ = *n;
    }
  }
  if (buf_.size() < body_needed_) return;
  dispatch();
}

void HttpConnection::make_request() {
  const auto& msg = parser_->get();
  RequestHead head{.method = std::string(msg.method_string()),
                   .target = std::string(msg.target()),
                   .version = msg.version(),
                   .headers = {},
                   .chunked = parser_->chunked()};
  for (const auto& f : msg)
    head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  request_ = build_request(std::move(head), filter_);
  started_ = Clock::now();
  parser_.reset();
  // Runs on the worker: the body bytes already received, then (only when
  // the handler asks for more than was read ahead) the socket itself,
  // within the request deadline.
  request_.read_body = [this](std::size_t n) { return read_body(n); };
}

std::string HttpConnection::read_body(std::size_t n) {
  std::string body;
  body.reserve(n);
  const std::size_t take = std::min(n, buf_.size());
  body.append(buf_, 0, take);
  buf_.erase(0, take);
  const int fd = socket_.native_handle();
  while (body.size() < n) {
    ReadStatus st = recv_some(fd, deadline_, body, n - body.size());
    if (st == ReadStatus::TimedOut) throw HttpClientGone("request timed out");
    if (st != ReadStatus::Data)
      throw HttpClientGone("connection closed before the request was complete");
  }
  return body;
}

std::string HttpConnection::answer_log_line(int status) const {
  const std::string request_line = request_.request_line();
  return response_log_line({.method = request_.method,
                            .target = request_.target,
                            .request_line = request_line,
                            .status = status,
                            .duration = Clock::now() - started_});
}

void HttpConnection::refuse(const boost::system::error_code& ec) {
  log_notice("malformed request: " + ec.message());
  const int status = ec == http::error::header_limit ? 431 : 400;
  std::string line;
  const auto& m = parser_->get();
  if (!m.target().empty()) {
    const std::string method(m.method_string());
    const std::string target(m.target());
    const std::string request_line = method + " " + target + " " + http_version_text(m.version());
    line = response_log_line({.method = method,
                              .target = target,
                              .request_line = request_line,
                              .status = status,
                              .duration = Clock::now() - started_});
  }
  respond(
      format_response(error_response(status, "bad request: " + ec.message(), s.options.json_errors),
                      s.options.server_name, http_date()),
      line);
}

void HttpConnection::dispatch() {
  phase_ = Phase::Working;
  asio::post(
      *s.pool, [this, c = shared_from_this(), work = asio::make_work_guard(s.ioc)]() mutable {
        HttpResponse response;
        std::optional<std::string> gone;
        try {
          response = s.handler(request_);
        } catch (const HttpClientGone& e) {
          gone = e.what();
        } catch (const std::exception& e) {
          response = error_response(500, std::string("Error: ") + e.what(), s.options.json_errors);
        }
        std::string bytes = gone ? std::string()
                                 : format_response(response, s.options.server_name, http_date(),
                                                   request_.method == "HEAD");
        std::string line = gone ? std::string() : answer_log_line(response.status);
        asio::post(s.ioc, [this, c = std::move(c), gone = std::move(gone), bytes = std::move(bytes),
                           line = std::move(line), work = std::move(work)]() mutable {
          if (phase_ != Phase::Working) return;
          if (gone) {
            log_notice(*gone);
            close();
            return;
          }
          respond(std::move(bytes), std::move(line));
        });
      });
}

void HttpConnection::respond(std::string bytes, std::string line) {
  phase_ = Phase::Writing;
  out_ = std::move(bytes);
  log_after_ = std::move(line);
  auto limit = Clock::now() + s.options.write_timeout;
  if (s.closing) limit = std::min(limit, Clock::now() + std::chrono::seconds(1));
  arm(limit);
  asio::async_write(
      socket_, asio::buffer(out_),
      [this, c = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (phase_ != Phase::Writing) return;
        if (!log_after_.empty()) log_line(log_after_);
        log_after_.clear();
        if (ec) {
          close(true);
          return;
        }
        std::string().swap(out_);
        std::string().swap(buf_);
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        if (s.closing) {
          close();
          return;
        }
        phase_ = Phase::Draining;
        arm(Clock::now() +
            std::min<std::chrono::milliseconds>(s.options.read_timeout, std::chrono::seconds(1)));
        wait_readable();
      });
}

}  // namespace quorvanta
