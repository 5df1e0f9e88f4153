/*
 * Runs each HTTP connection of the server on a single asio context, with request handling handed
 * off to worker pools. A connection first does an optional TLS handshake. It then reads the head
 * in bounded chunks and parses it, buffers any announced body under a per-connection cap and a
 * server-wide memory budget, and posts the request to a worker pool. It writes the answer and
 * drains the socket before closing. State moves through `phase_` and one deadline timer, whose
 * generation counter discards stale expiries. `HttpServerShared` holds what all connections share:
 * the connection list, byte accounting, queue counts and the rate-limited shed log.
 */
#include "quorvanta/service/http_connection.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <new>

#include "quorvanta/service/http_log.h"
#include "quorvanta/service/tls_context.h"

namespace quorvanta {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds left until `deadline` (0 when passed).
int remaining_ms(Clock::time_point deadline) {
  // Capped at 2^30 ms so the value fits the int that poll takes; for example, a deadline 2.5 s
  // ahead gives 2500.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

enum class ReadStatus { Data, Closed, TimedOut, Failed };

// Waits for data until the deadline and reads what is there.
ReadStatus recv_some(int fd, Clock::time_point deadline, std::string& out, std::size_t max) {
  // Used on worker threads for request bodies; one call appends at most one recv of at most `max`
  // bytes (16384 at most here).
  for (;;) {
    int wait = remaining_ms(deadline);
    if (wait == 0) return ReadStatus::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      // A signal interrupted the wait, so poll again with the time now left.
      if (errno == EINTR) continue;
      return ReadStatus::Failed;
    }
    if (r == 0) return ReadStatus::TimedOut;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, max), 0);
    if (n < 0) {
      // The socket is non-blocking, so a spurious readiness turns into another poll rather than a
      // failure.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadStatus::Failed;
    }
    if (n == 0) return ReadStatus::Closed;
    out.append(chunk, static_cast<std::size_t>(n));
    return ReadStatus::Data;
  }
}

// The same through a TLS stream over the non-blocking socket `fd`.
ReadStatus tls_recv_some(asio::ssl::stream<tcp::socket&>& stream, int fd,
                         Clock::time_point deadline, std::string& out, std::size_t max) {
  char chunk[16384];
  for (;;) {
    boost::system::error_code ec;
    // The read is tried before polling, because the TLS stream may already hold decrypted bytes
    // that the socket no longer shows as readable.
    const std::size_t n = stream.read_some(asio::buffer(chunk, std::min(sizeof chunk, max)), ec);
    if (!ec) {
      out.append(chunk, n);
      return ReadStatus::Data;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                 ? ReadStatus::Closed
                 : ReadStatus::Failed;
    }
    // Nothing is held in the stream: wait for the socket.
    const int wait = remaining_ms(deadline);
    if (wait == 0) return ReadStatus::TimedOut;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    // EINTR falls through to the loop and retries the read; a positive result means the socket is
    // readable, so the read is tried again too.
    if (r < 0 && errno != EINTR) return ReadStatus::Failed;
    if (r == 0) return ReadStatus::TimedOut;
  }
}

// Text for the single immediate log line that note_shed writes when no shed was logged in the last
// second.
std::string_view shed_notice(HttpServerShared::Shed why) {
  using Shed = HttpServerShared::Shed;
  switch (why) {
    case Shed::AtLimit:
      return "connection closed at the connection limit before its request was complete";
    case Shed::Refused:
      return "connection refused: every connection is busy with a request";
    case Shed::PerClient:
      return "connection refused: too many connections from one client";
    case Shed::Memory:
      return "request answered 503: the request memory budget is exhausted";
    case Shed::QueueFull:
      return "request answered 503: the work queue is full";
    case Shed::Deadline:
      return "request answered 503: its handling deadline passed";
    case Shed::ClosedEarly:
      return "connection closed before the request was complete";
  }
  return "connection shed";
}

// Indexed by the numeric value of Shed, the same index used for shed_pending_, so its order must
// follow that enum's.
constexpr std::string_view kShedSummaryNames[] = {
    "at the connection limit",
    "refused while all were busy",
    "over the per-client limit",
    "over the memory budget",
    "with the work queue full",
    "past the handling deadline",
    "closed by their client before the request was complete"};

// The most one read takes: small enough that one pass over many busy
// connections stays short, so a new request waits little for its turn.
constexpr std::size_t kReadChunk = 16384;

// Bytes the kernel has not yet sent on `fd`.
std::size_t unsent_bytes(int fd) {
  // TIOCOUTQ reports the bytes still queued for sending; when the ioctl fails this returns 0, so
  // the drain step closes at once instead of waiting.
  int n = 0;
  if (::ioctl(fd, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace

void HttpServerShared::add_buffered(std::size_t n) {
  // The peak update is a plain load and store, not a compare-exchange, so under concurrent callers
  // it can miss a higher value.
  const std::size_t now = buffered.fetch_add(n, std::memory_order_relaxed) + n;
  if (now > buffered_peak.load(std::memory_order_relaxed))
    buffered_peak.store(now, std::memory_order_relaxed);
}

void HttpServerShared::sub_buffered(std::size_t n) {
  buffered.fetch_sub(n, std::memory_order_relaxed);
}

void HttpServerShared::note_shed(Shed why) {
  const auto now = Clock::now();
  // At most one shed line per second: the first shed after a quiet second is logged at once, and
  // later ones are counted. For example, sheds at t=0, 0.3 and 0.6 log one line at 0, arm the
  // timer for 1.0, and then flush "2 more connections".
  const bool quiet = !shed_timer_armed_ && now - shed_last_ >= std::chrono::seconds(1);
  if (quiet) {
    shed_last_ = now;
    log_notice(shed_notice(why));
    return;
  }
  ++shed_pending_[static_cast<std::size_t>(why)];
  // The armed timer will report everything counted so far, so one wait covers all sheds until it
  // fires.
  if (shed_timer_armed_) return;
  shed_timer_armed_ = true;
  // Created lazily and then reused for every later flush.
  if (!shed_timer_) shed_timer_ = std::make_unique<boost::asio::steady_timer>(ioc);
  shed_timer_->expires_at(shed_last_ + std::chrono::seconds(1));
  shed_timer_->async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait (ec set) does not flush; flush_shed itself cancels the timer when called
    // directly.
    if (!ec) flush_shed();
  });
}

void HttpServerShared::flush_shed() {
  // Cancelling here keeps an outstanding wait from flushing a second time after a direct call.
  if (shed_timer_armed_ && shed_timer_) shed_timer_->cancel();
  shed_timer_armed_ = false;
  std::size_t total = 0;
  std::string parts;
  for (std::size_t i = 0; i < shed_pending_.size(); ++i) {
    if (shed_pending_[i] == 0) continue;
    total += shed_pending_[i];
    if (!parts.empty()) parts += ", ";
    parts += std::to_string(shed_pending_[i]) + " " + std::string(kShedSummaryNames[i]);
    shed_pending_[i] = 0;
  }
  if (total == 0) return;
  // Restarting the second here means a shed arriving within a second of this summary is counted
  // again, not logged on its own.
  shed_last_ = Clock::now();
  log_notice("shed " + std::to_string(total) + " more connection" + (total == 1 ? "" : "s") +
             " in the last second (" + parts + ")");
}

HttpConnection::HttpConnection(HttpServerShared& shared, tcp::socket socket,
                               std::optional<std::uint32_t> client)
    : s(shared), socket_(std::move(socket)), timer_(shared.ioc), client_(client) {
  // The active count is kept under `s.mutex`, and the destructor notifies `s.cv`, so threads
  // waiting there see connections come and go.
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
  // Notified outside the lock, after the count has dropped.
  s.cv.notify_all();
}

void HttpConnection::start() {
  boost::system::error_code ignored;
  // Non-blocking reads return would_block instead of stalling the single I/O thread; on_readable
  // relies on this.
  socket_.non_blocking(true, ignored);
  if (s.options.send_buffer_bytes > 0)
    socket_.set_option(asio::socket_base::send_buffer_size(s.options.send_buffer_bytes), ignored);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(s.options.max_header_bytes));
  // The body is never fed to the parser; it is buffered by this class, so only the header limit
  // applies.
  parser_->body_limit(boost::none);
  // With eager off, put stops once the header is complete, so no body bytes are taken as head.
  parser_->eager(false);
  s.conns.push_back(shared_from_this());
  // Kept so that close can erase this entry from `s.conns` in constant time.
  position_ = std::prev(s.conns.end());
  // One deadline covers the handshake and the whole request read, not each read on its own.
  arm(Clock::now() + s.options.read_timeout);
  if (s.options.tls) {
    // The handshake and the tickets after it are small writes: without
    // this, the answer would wait for the client's delayed ACK.
    socket_.set_option(tcp::no_delay(true), ignored);
    start_tls();
    return;
  }
  wait_readable();
}

void HttpConnection::start_tls() {
  read_wait_pending_ = true;
  // The SSL stream is built only when the first client bytes arrive, so an idle connection holds
  // no TLS state.
  socket_.async_wait(tcp::socket::wait_read, [this, c = shared_from_this()](
                                                 const boost::system::error_code& ec) {
    read_wait_pending_ = false;
    // The deadline or server shutdown may have closed the connection while the wait was pending.
    if (phase_ != Phase::Reading) return;
    if (ec) {
      close();
      return;
    }
    try {
      // An allocation failure here is treated as memory pressure: the shed is noted and the
      // connection is closed without an answer.
      tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *s.options.tls);
    } catch (const std::exception&) {
      s.note_shed(HttpServerShared::Shed::Memory);
      close();
      return;
    }
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [this, c = std::move(c)](const boost::system::error_code& e) {
                            if (phase_ != Phase::Reading) return;  // closed at the deadline
                            if (e) {
                              // A client that hung up says nothing worth a line; anything else
                              // (plain HTTP, no or a refused certificate) is noted.
                              if (e != asio::error::eof && e != asio::ssl::error::stream_truncated)
                                log_notice("TLS handshake failed: " + e.message());
                              close();
                              return;
                            }
                            try {
                              // peer_identity throws when the client certificate is refused; the
                              // exception text goes into the log line.
                              peer_identity_ = peer_identity(tls_->native_handle());
                            } catch (const std::exception& refused) {
                              log_notice(std::string("TLS handshake failed: ") + refused.what());
                              close();
                              return;
                            }
                            // The request may have come with the last handshake bytes.
                            tls_pending_ = true;
                            wait_readable();
                          });
  });
}

std::size_t HttpConnection::read_stream(std::size_t n, boost::system::error_code& ec) {
  const auto into = asio::buffer(s.read_buffer.data(), n);
  // Both paths read into the shared `s.read_buffer`; the caller must copy the bytes before the
  // next read on any connection.
  if (!tls_) return socket_.read_some(into, ec);
  const std::size_t got = tls_->read_some(into, ec);
  // would_block: the stream holds nothing more than the socket shows.
  tls_pending_ = !ec;
  return got;
}

void HttpConnection::set_held(std::size_t n) {
  // Applies only the change to the shared counter; for example, going from 4096 to 8192 held bytes
  // adds 4096 to `s.buffered`.
  if (n > held_) s.add_buffered(n - held_);
  if (n < held_) s.sub_buffered(held_ - n);
  held_ = n;
}

void HttpConnection::close(bool reset) {
  // Idempotent: later calls from late handlers do nothing.
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Closed;
  // The bumped generation makes any timer handler already queued ignore its expiry.
  ++timer_generation_;
  timer_.cancel();
  boost::system::error_code ec;
  // Linger with a zero timeout makes close send a reset instead of a normal FIN.
  if (reset) socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
  s.conns.erase(position_);
  // A worker still running keeps its request until its answer is back.
  if (!worker_busy_) {
    // Otherwise handled releases the bytes once the worker reports back.
    set_held(0);
    std::string().swap(buf_);
  }
  if (client_) {
    auto it = s.per_client.find(*client_);
    // The per-client count is removed once it reaches zero, so the map holds only clients with
    // open connections.
    if (it != s.per_client.end() && --it->second == 0) s.per_client.erase(it);
    client_.reset();
  }
}

void HttpConnection::end_of_serving() {
  // Connections that are reading or draining close at once; a connection that is writing gets at
  // most one more second; a working one is left for its worker to answer.
  if (phase_ == Phase::Reading || phase_ == Phase::Draining) {
    close();
  } else if (phase_ == Phase::Writing) {
    arm(std::min(deadline_, Clock::now() + std::chrono::seconds(1)));
  }
}

void HttpConnection::arm(Clock::time_point deadline) {
  // `deadline_` stays readable by on_deadline and end_of_serving, and dispatch copies it as the
  // body read deadline.
  deadline_ = deadline;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline);
  timer_.async_wait(
      [this, c = shared_from_this(), generation](const boost::system::error_code& ec) {
        // Only the latest arm acts: a re-arm or close changes the generation, so a handler that
        // was already queued returns.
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
    case Phase::Working: {
      // The handling deadline: take the socket back unless the worker is
      // reading the body from it (its own reads end at the request
      // deadline; look again shortly).
      int expected = kFree;
      // When the swap succeeds, the worker can no longer start socket reads, because read_body's
      // own compare-exchange from kFree fails.
      if (!socket_use_.compare_exchange_strong(expected, kTakenBack)) {
        // The worker's own recv ends by the request deadline at the latest, so checking again
        // every 20 ms finds the socket free soon after.
        arm(Clock::now() + std::chrono::milliseconds(20));
        break;
      }
      s.note_shed(HttpServerShared::Shed::Deadline);
      // This moves the phase to Writing, so handled later drops the worker's result.
      answer_busy();
      break;
    }
    case Phase::Writing:
      log_notice("response timed out");
      if (!log_after_.empty()) log_line(log_after_);
      close(true);
      break;
    case Phase::Draining:
      // What the kernel still holds of the answer may take until the
      // answer deadline; then it is dropped with a reset.
      if (unsent_bytes(socket_.native_handle()) == 0) {
        close();
      } else if (Clock::now() < answer_deadline_) {
        arm(std::min(answer_deadline_, Clock::now() + std::chrono::milliseconds(100)));
      } else {
        log_notice("response timed out");
        close(true);
      }
      break;
    case Phase::Closed:
      break;
  }
}

void HttpConnection::wait_readable() {
  // At most one wait (or posted retry) is outstanding per connection.
  if (read_wait_pending_) return;
  read_wait_pending_ = true;
  if (tls_ && tls_pending_) {
    // Read again after the other connections had their turn.
    asio::post(s.ioc, [this, c = shared_from_this()] {
      read_wait_pending_ = false;
      if (phase_ != Phase::Reading && phase_ != Phase::Draining) return;
      on_readable();
    });
    return;
  }
  socket_.async_wait(tcp::socket::wait_read,
                     [this, c = shared_from_this()](const boost::system::error_code& ec) {
                       read_wait_pending_ = false;
                       if (phase_ != Phase::Reading && phase_ != Phase::Draining) return;
                       if (ec) {
                         close();
                         return;
                       }
                       on_readable();
                     });
}

bool HttpConnection::admit(std::size_t n) {
  // The per-connection cap is checked first; no other connection is shed to satisfy it.
  if (held_ + n > s.options.max_connection_buffer_bytes) {
    s.note_shed(HttpServerShared::Shed::Memory);
    answer_busy();
    return false;
  }
  const std::size_t budget = s.options.max_request_buffer_bytes;
  // Repeats until the shared total has room. The victim is the first other connection in `s.conns`
  // that is still reading and holds bytes. Shedding it moves it out of Reading, so it is not
  // picked again.
  while (s.buffered.load(std::memory_order_relaxed) + n > budget) {
    HttpConnection* victim = nullptr;
    for (const HttpServerShared::ConnPtr& c : s.conns) {
      if (c.get() != this && c->phase() == Phase::Reading && c->held() > 0) {
        victim = c.get();
        break;
      }
    }
    // With no other reading connection to shed, this request gets the 503 itself.
    if (victim == nullptr) {
      s.note_shed(HttpServerShared::Shed::Memory);
      answer_busy();
      return false;
    }
    victim->shed_for_memory();
  }
  return true;
}

void HttpConnection::shed_for_memory() {
  s.note_shed(HttpServerShared::Shed::Memory);
  answer_busy();
}

void HttpConnection::on_readable() {
  // Keeps this connection alive while it may close itself below.
  [[maybe_unused]] const auto self = shared_from_this();
  // One bounded read per readiness event: the I/O thread then serves the
  // other connections before this one again. A read takes no more than
  // the request still needs.
  std::size_t want = kReadChunk;
  // Reads in other phases, such as draining, keep the full chunk size.
  if (phase_ == Phase::Reading) {
    const std::size_t have = filter_.consumed + buf_.size();
    if (!head_done_) {
      // Stops one byte past the header limit, so an overflow is noticed without reading more. For
      // example, with a limit of 8192 and 8000 bytes seen, want is 193.
      want = std::min(want,
                      s.options.max_header_bytes + 1 - std::min(have, s.options.max_header_bytes));
    } else if (body_needed_ > buf_.size()) {
      // At most the rest of the announced body; bytes beyond it are not read.
      want = std::min(want, body_needed_ - buf_.size());
    }
  }
  boost::system::error_code ec;
  const std::size_t n = read_stream(want, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    wait_readable();
    return;
  }
  if (ec) {
    // A client that hangs up before sending anything counts as a plain close, not a shed.
    if (phase_ == Phase::Reading &&
        (head_done_ || !buf_.empty() || !head_.empty() || parser_->got_some()))
      s.note_shed(HttpServerShared::Shed::ClosedEarly);
    close();
    return;
  }
  if (phase_ == Phase::Draining) {
    drained_ += n;
    // Stops discarding after 8 MiB from a client that keeps sending.
    if (drained_ >= 8u * 1024 * 1024) {
      close();
      return;
    }
    wait_readable();
    return;
  }
  // What the buffer must grow to, counted before it is allocated: it
  // doubles (never past the body the request announced), so growing costs
  // few copies and the count is the memory really taken.
  std::size_t capacity = buf_.capacity();
  if (buf_.size() + n > capacity) {
    // For example, with size 3000, capacity 4096 and n 2000, the need is 5000, which becomes
    // max(5000, 8192, 4096) = 8192. With 6000 body bytes announced, it is capped at 6000.
    capacity = std::max({buf_.size() + n, 2 * capacity, std::size_t{4096}});
    if (head_done_ && body_needed_ >= buf_.size() + n) capacity = std::min(capacity, body_needed_);
  }
  const std::size_t wanted = filter_.consumed + capacity;
  // Only the growth beyond what is already held is asked of the budget; a read that fits the
  // current capacity asks for 0.
  if (!admit(wanted > held_ ? wanted - held_ : 0)) return;
  try {
    if (capacity != buf_.capacity()) {
      // Built to the exact size (reserve on a string may round it up).
      std::string grown;
      grown.reserve(capacity);
      grown.append(buf_);
      buf_.swap(grown);
    }
    buf_.append(s.read_buffer.data(), n);
  } catch (const std::bad_alloc&) {
    s.note_shed(HttpServerShared::Shed::Memory);
    answer_busy();
    return;
  }
  // Held bytes count the whole allocation plus `filter_.consumed`, not only the bytes received.
  set_held(filter_.consumed + buf_.capacity());
  progress();
  // Progress may have dispatched or answered, and then this connection stops reading.
  if (phase_ == Phase::Reading) wait_readable();
}

void HttpConnection::progress() {
  if (!head_done_) {
    auto& parser = *parser_;
    for (;;) {
      // After this call, `head_` holds bytes for the parser, and `filter_.consumed` and `buf_` are
      // checked against the header limit just below.
      filter_.take(buf_, head_);
      // Every byte of the head counts, the held-back lines too.
      if (filter_.consumed + (filter_.done ? 0 : buf_.size()) > s.options.max_header_bytes) {
        refuse(http::error::header_limit);
        return;
      }
      if (head_.empty()) return;
      boost::system::error_code ec;
      const std::size_t used = parser.put(asio::buffer(head_.data(), head_.size()), ec);
      // The bytes the parser did not take stay in `head_` for the next put.
      head_.erase(0, used);
      if (ec == http::error::need_more) {
        return;
      } else if (ec) {
        refuse(ec);
        return;
      }
      if (parser.is_header_done()) break;
      // Stopping when nothing was consumed avoids spinning on input the parser cannot take yet.
      if (used == 0) return;
    }
    make_request();
    head_done_ = true;
    // Unsupported methods get 501; a HEAD request gets the answer without a body.
    const bool known = std::find(s.options.methods.begin(), s.options.methods.end(),
                                 request_.method) != s.options.methods.end();
    if (!known) {
      respond(format_response(error_response(501, "unsupported method (" + request_.method + ")",
                                             s.options.json_errors),
                              s.options.server_name, http_date(), request_.method == "HEAD"),
              answer_log_line(501));
      return;
    }
    if (auto refusal = framing_refusal(request_, filter_)) {
      log_notice("malformed request: " + refusal->message);
      respond(
          format_response(error_response(refusal->status, refusal->message, s.options.json_errors),
                          s.options.server_name, http_date()),
          answer_log_line(refusal->status));
      return;
    }
    if (s.options.body_length) {
      // Without the hook or a value from it, `body_needed_` keeps its earlier value.
      if (auto n = s.options.body_length(request_)) body_needed_ = *n;
    }
    if (body_needed_ > buf_.size()) {
      // A body that could never fit the per-connection cap is refused with 503 before any of it is
      // read.
      if (body_needed_ + filter_.consumed > s.options.max_connection_buffer_bytes) {
        s.note_shed(HttpServerShared::Shed::Memory);
        answer_busy();
        return;
      }
      if (!send_continue()) return;
    }
  }
  // Dispatch waits until the whole announced body is in `buf_`; with no body, this passes at once.
  if (buf_.size() < body_needed_) return;
  dispatch();
}

bool HttpConnection::send_continue() {
  // Only HTTP/1.1 clients get the interim answer, and only if no body bytes have arrived yet; a
  // client already sending does not need it.
  if (request_.version != "HTTP/1.1" || !buf_.empty()) return true;
  const auto expect = request_.header("Expect");
  if (!expect) return true;
  std::string value = *expect;
  // Expect values are compared case-insensitively by lowering a copy.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value != "100-continue") return true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (tls_) {
    // One small record into the fresh connection's send buffer.
    boost::system::error_code ec;
    asio::write(*tls_, asio::buffer(kContinue), ec);
    if (!ec) return true;
    close(true);
    return false;
  }
  // A fresh connection's send buffer is empty: the few bytes go at once.
  const ssize_t n =
      ::send(socket_.native_handle(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  // A partial send cannot be completed on a non-blocking socket without more state, so anything
  // short of the full line resets the connection.
  if (n == static_cast<ssize_t>(kContinue.size())) return true;
  close(true);
  return false;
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
  request_.peer_identity = peer_identity_;
  started_ = Clock::now();
  // The parser is no longer needed once the head is copied, so its memory is freed here.
  parser_.reset();
  // Runs on the worker: the body bytes already received, then (only when
  // the handler asks for more than was read ahead) the socket itself,
  // within the request deadline.
  request_.read_body = [this](std::size_t n) { return read_body(n); };
}

std::string HttpConnection::read_body(std::size_t n) {
  std::string body;
  body.reserve(n);
  // Bytes read ahead before dispatch are served first and removed, so repeated calls continue
  // where the last one stopped.
  const std::size_t take = std::min(n, body_ahead_.size());
  body.append(body_ahead_, 0, take);
  body_ahead_.erase(0, take);
  if (body.size() >= n) return body;
  int expected = kFree;
  // The claim fails when on_deadline has already taken the socket back; the handler then sees the
  // client as gone.
  if (!socket_use_.compare_exchange_strong(expected, kWorkerReads))
    throw HttpClientGone("request timed out");
  const int fd = socket_.native_handle();
  ReadStatus st = ReadStatus::Data;
  // Each helper call appends at most what is still missing, so the body never holds more than n
  // bytes.
  while (body.size() < n && st == ReadStatus::Data)
    st = tls_ ? tls_recv_some(*tls_, fd, read_deadline_, body, n - body.size())
              : recv_some(fd, read_deadline_, body, n - body.size());
  // Released before throwing, so on_deadline can take the socket back after a failed read.
  socket_use_.store(kFree);
  if (st == ReadStatus::TimedOut) throw HttpClientGone("request timed out");
  if (st != ReadStatus::Data)
    throw HttpClientGone("connection closed before the request was complete");
  return body;
}

std::string HttpConnection::answer_log_line(int status,
                                            const std::optional<std::string>& caller) const {
  const std::string request_line = request_.request_line();
  // A caller set on the response takes precedence over the TLS peer identity in the log line.
  const std::optional<std::string>& who = caller ? caller : peer_identity_;
  return response_log_line({.method = request_.method,
                            .target = request_.target,
                            .request_line = request_line,
                            .status = status,
                            .duration = Clock::now() - started_,
                            .log_caller = s.options.log_callers,
                            .caller = who ? &*who : nullptr});
}

void HttpConnection::refuse(const boost::system::error_code& ec) {
  log_notice("malformed request: " + ec.message());
  // 431 for an oversized head, 400 for any other parse error.
  const int status = ec == http::error::header_limit ? 431 : 400;
  std::string line;
  const auto& m = parser_->get();
  // A log line is made only when a request target has already been parsed; otherwise nothing
  // identifies the request.
  if (!m.target().empty()) {
    const std::string method(m.method_string());
    const std::string target(m.target());
    const std::string request_line = method + " " + target + " " + http_version_text(m.version());
    line = response_log_line({.method = method,
                              .target = target,
                              .request_line = request_line,
                              .status = status,
                              .duration = Clock::now() - started_,
                              .log_caller = s.options.log_callers,
                              .caller = peer_identity_ ? &*peer_identity_ : nullptr});
  }
  respond(
      format_response(error_response(status, "bad request: " + ec.message(), s.options.json_errors),
                      s.options.server_name, http_date()),
      line);
}

void HttpConnection::answer_busy() {
  std::string line;
  // Only a complete head gives a request to name in the log line.
  if (head_done_) line = answer_log_line(503);
  // What the request held is given back before the answer is made.
  std::string().swap(buf_);
  std::string().swap(head_);
  // While a worker runs, its bytes stay counted until handled releases them.
  if (!worker_busy_) set_held(0);
  if (!head_done_) parser_.reset();
  HttpResponse busy = error_response(503, "server busy", s.options.json_errors);
  // Asks the client to retry after one second.
  busy.headers.emplace_back("Retry-After", "1");
  respond(format_response(busy, s.options.server_name, http_date(), request_.method == "HEAD"),
          line);
}

void HttpConnection::dispatch() {
  const bool priority = s.options.priority && s.options.priority(request_);
  // Priority requests have their own count and pool, so a full normal queue does not block them.
  std::atomic<std::size_t>& queued = priority ? s.priority_queued : s.queued;
  // The load and the fetch_add below are separate steps; this connection-side check is what keeps
  // each queue near `s.max_queued`.
  if (queued.load() >= s.max_queued) {
    s.note_shed(HttpServerShared::Shed::QueueFull);
    answer_busy();
    return;
  }
  queued.fetch_add(1);
  phase_ = Phase::Working;
  worker_busy_ = true;
  // The received body bytes move to `body_ahead_`, where read_body serves them first.
  body_ahead_ = std::move(buf_);
  buf_.clear();
  // Socket reads by the handler keep the request read deadline, while the timer now bounds the
  // handling.
  read_deadline_ = deadline_;
  const Clock::time_point answer_by = Clock::now() + s.options.handle_timeout;
  request_.deadline = answer_by;
  arm(answer_by);
  asio::thread_pool& pool = priority ? *s.priority_pool : *s.pool;
  asio::post(pool, [this, c = shared_from_this(), &queued,
                    work = asio::make_work_guard(s.ioc)]() mutable {
    queued.fetch_sub(1);
    std::optional<std::string> gone;
    std::string bytes, line;
    // When the deadline has already answered 503, the handler is skipped; handled then sees the
    // phase changed and drops the result.
    if (socket_use_.load() == kTakenBack) {
      gone = "";
    } else {
      HttpResponse response;
      try {
        response = s.handler(request_);
      } catch (const HttpClientGone& e) {
        gone = e.what();
      } catch (const std::bad_alloc&) {
        // Running out of memory in the handler is answered as a busy server; any other exception
        // becomes a 500 with its message.
        response = error_response(503, "server busy", s.options.json_errors);
        response.headers.emplace_back("Retry-After", "1");
      } catch (const std::exception& e) {
        response = error_response(500, std::string("Error: ") + e.what(), s.options.json_errors);
      }
      if (!gone) {
        try {
          bytes = format_response(response, s.options.server_name, http_date(),
                                  request_.method == "HEAD");
          line = answer_log_line(response.status, response.caller);
        } catch (const std::bad_alloc&) {
          gone = "cannot answer: out of memory";
        }
      }
    }
    // The result goes back to the I/O thread, which alone touches the connection's phase and
    // buffers.
    asio::post(s.ioc, [this, c = std::move(c), gone = std::move(gone), bytes = std::move(bytes),
                       line = std::move(line), work = std::move(work)]() mutable {
      handled(std::move(gone), std::move(bytes), std::move(line));
    });
  });
}

void HttpConnection::handled(std::optional<std::string> gone, std::string bytes, std::string line) {
  // The worker's buffers are released and its held bytes returned in every case, even when the
  // connection was closed or answered in the meantime.
  worker_busy_ = false;
  std::string().swap(body_ahead_);
  set_held(0);
  if (phase_ != Phase::Working) return;  // answered at the deadline or closed
  if (gone) {
    log_notice(*gone);
    close();
    return;
  }
  respond(std::move(bytes), std::move(line));
}

void HttpConnection::respond(std::string bytes, std::string line) {
  // This applies, for example, to an answer due before the TLS handshake has finished.
  if (s.options.tls && !tls_) {
    // Nothing is ever written in the clear on a TLS port.
    close();
    return;
  }
  phase_ = Phase::Writing;
  out_ = std::move(bytes);
  log_after_ = std::move(line);
  auto limit = Clock::now() + s.options.write_timeout;
  // During shutdown, an answer gets at most one second.
  if (s.closing) limit = std::min(limit, Clock::now() + std::chrono::seconds(1));
  answer_deadline_ = limit;
  arm(limit);
  // Written in pieces as the send buffer drains (the socket does not
  // block), so the deadline above bounds the whole answer.
  auto sent = [this, c = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    if (phase_ != Phase::Writing) return;
    // The access log line is written once, at the end of the write, whether or not the write
    // succeeded.
    if (!log_after_.empty()) log_line(log_after_);
    log_after_.clear();
    if (ec) {
      close(true);
      return;
    }
    std::string().swap(out_);
    std::string().swap(buf_);
    boost::system::error_code ignored;
    // A half-close tells a plain-HTTP client that the answer is complete, while the read side
    // stays open for draining.
    if (!tls_) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (s.closing) {
      close();
      return;
    }
    phase_ = Phase::Draining;
    // Draining lasts at most one second (or the read timeout, if shorter), and never past the
    // answer deadline.
    arm(std::min(answer_deadline_,
                 Clock::now() + std::min<std::chrono::milliseconds>(s.options.read_timeout,
                                                                    std::chrono::seconds(1))));
    if (tls_) {
      // close_notify (without it the session could not be resumed),
      // then the client's own, or the drain deadline.
      tls_->async_shutdown([this, c](const boost::system::error_code&) {
        if (phase_ == Phase::Draining) close();
      });
      return;
    }
    // Unread client bytes are read and discarded until EOF or the drain deadline, instead of
    // closing over them, which could reset the connection before the client reads the answer.
    wait_readable();
  };
  if (tls_) {
    // The write completes in pieces as the send buffer drains, and the deadline armed above bounds
    // the whole answer.
    asio::async_write(*tls_, asio::buffer(out_), std::move(sent));
  } else {
    asio::async_write(socket_, asio::buffer(out_), std::move(sent));
  }
}

}  // namespace quorvanta
