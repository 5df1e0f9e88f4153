// One connection of the HTTP server and what all connections of a server
// share: the phase machine that reads a request, hands it to a worker,
// writes the answer and drains what the client still sends.
//
//   Reading --(head and read-ahead body complete)--> Working
//   Reading --(malformed head, unknown method)-----> Writing
//   Working --(handler answered)--------------------> Writing
//   Writing --(answer sent)-------------------------> Draining
//   any ----------(deadline, error, shedding, stop)-> Closed
//
// Who may touch the socket. The I/O thread (the one running the server's
// io_context) owns the socket, the timer and every member of a Connection
// in every phase except Working. While Working, the socket belongs to the
// worker running the handler, which may read the rest of the body from it
// (through the TLS stream, on a TLS connection) with HttpRequest::read_body,
// within the request deadline; the I/O thread then neither reads, writes,
// waits on nor closes it (the deadline is ignored, shedding and stop() pass
// it by). Only the I/O thread moves a
// connection out of Working: when the worker's answer reaches it through
// the io_context, or at the handling deadline, when it takes the socket
// back (only while the worker is not reading from it) and answers 503; the
// worker then reads no more and its late answer is dropped.
//
// Streams. A connection speaks plain TCP or, when the server has a TLS
// context, TLS over that same socket: one phase machine, one set of
// deadlines, limits and shedding for both; only the bytes pass through the
// TLS stream. A TLS connection first waits for its client's first byte
// (so an idle connection holds no TLS state), then does the handshake
// within the request deadline while Reading. After the answer it sends
// close_notify and waits briefly for the client's, which keeps its session
// resumable.
//
// Memory: every connection counts the request bytes it holds (head and
// body) in the shared total, which the I/O thread keeps under its budget
// before it keeps any byte it read (one bounded read per readiness event).
//
// Thread-safety: as stated above; the counters in HttpServerShared under
// its mutex.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorvanta/service/http_server.h"
#include "quorvanta/service/http_wire.h"

namespace quorvanta {

class HttpConnection;

// What every connection of one server uses.
struct HttpServerShared {
  using Clock = std::chrono::steady_clock;
  using ConnPtr = std::shared_ptr<HttpConnection>;

  HttpHandler handler;
  HttpServerOptions options;

  // Declared before the I/O objects: a connection destroyed with the
  // io_context still counts itself out here.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::size_t active = 0;  // open connections

  boost::asio::io_context ioc;
  // The rest is touched by the I/O thread only.
  bool closing = false;
  // Open connections, oldest first: the ones shed at the connection limit.
  std::list<ConnPtr> conns;
  std::array<char, 65536> read_buffer{};
  std::unique_ptr<boost::asio::thread_pool> pool;
  // The lane of HttpServerOptions::priority.
  std::unique_ptr<boost::asio::thread_pool> priority_pool;
  std::size_t max_queued = 0;
  // Requests posted to each lane that no worker has started yet.
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> priority_queued{0};
  // Request bytes held by every connection (written by the I/O thread).
  std::atomic<std::size_t> buffered{0};
  std::atomic<std::size_t> buffered_peak{0};
  // Open connections by IPv4 peer address.
  std::unordered_map<std::uint32_t, std::size_t> per_client;

  // Why load was shed (the notice and the summary count).
  // (ClosedEarly: the client itself went away mid-request, which one
  // client can do at any rate, so it is counted like shedding.)
  enum class Shed { AtLimit, Refused, PerClient, Memory, QueueFull, Deadline, ClosedEarly };
  // One notice a second at most: the first event after a quiet second is
  // written as it is; later ones are counted and summed up in one line when
  // the second has passed.
  void note_shed(Shed why);
  // Writes the summary of what is counted now (when serving ends).
  void flush_shed();
  void add_buffered(std::size_t n);
  void sub_buffered(std::size_t n);

 private:
  Clock::time_point shed_last_{};
  std::array<std::size_t, 7> shed_pending_{};
  bool shed_timer_armed_ = false;
  std::unique_ptr<boost::asio::steady_timer> shed_timer_;
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Clock = HttpServerShared::Clock;
  enum class Phase { Reading, Working, Writing, Draining, Closed };

  // `client`: the peer's IPv4 address, counted in shared.per_client (and
  // counted out when the connection closes).
  HttpConnection(HttpServerShared& shared, boost::asio::ip::tcp::socket socket,
                 std::optional<std::uint32_t> client);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The rest runs on the I/O thread.

  // Joins the server's list of connections and starts reading the request
  // within the request deadline.
  void start();
  Phase phase() const { return phase_; }
  // Request bytes this connection counts in the shared total.
  std::size_t held() const { return held_; }
  // Answers 503 {"error": "server busy"} to a connection still reading its
  // request and frees what it holds (the memory budget is exhausted).
  void shed_for_memory();
  // Closes the socket (with a reset when `reset`) and leaves the list.
  void close(bool reset = false);
  // The server stops: a request not yet complete is dropped, an answer
  // being written gets at most a second more, a request being handled
  // finishes.
  void end_of_serving();

 private:
  void arm(Clock::time_point deadline);
  // TLS: makes the stream once the client sent something, then shakes
  // hands and starts reading.
  void start_tls();
  // One read of at most `n` bytes into the shared buffer through the
  // connection's stream (would_block when nothing is there yet).
  std::size_t read_stream(std::size_t n, boost::system::error_code& ec);
  void on_deadline();
  void wait_readable();
  void on_readable();
  // Advances the request with what was received: the head through the
  // parser, then the body the handler will read; dispatches once complete.
  void progress();
  void make_request();
  void refuse(const boost::system::error_code& ec);
  // Answers 503 {"error": "server busy"} with Retry-After.
  void answer_busy();
  // Sets what this connection counts in the shared total.
  void set_held(std::size_t n);
  // Keeps `n` more bytes within the budgets, shedding older connections
  // still reading; false when this connection had to be answered 503.
  bool admit(std::size_t n);
  // The interim answer to "Expect: 100-continue"; false when it could not
  // be sent whole (the connection is closed then).
  bool send_continue();
  void dispatch();
  // The worker's answer (or none, when the client went away) is back.
  void handled(std::optional<std::string> gone, std::string bytes, std::string line);
  // Writes the whole answer within the answer deadline, logs it, then
  // half-closes and briefly drains what the client still sends, so the
  // answer is not lost to a reset when the body was not read.
  void respond(std::string bytes, std::string line);
  // The log line of the answer to request_ with `status`.
  std::string answer_log_line(int status, const std::optional<std::string>& caller = {}) const;
  // Runs on the worker: `n` body bytes, the ones read ahead first.
  std::string read_body(std::size_t n);

  HttpServerShared& s;
  boost::asio::ip::tcp::socket socket_;
  // The TLS stream over socket_ (null for plain HTTP, and until the client
  // sent its first byte).
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  // The last TLS read returned data: the stream may hold more than the
  // socket shows, so the next read is tried without waiting.
  bool tls_pending_ = false;
  // The identity of the verified client certificate, once shaken hands.
  std::optional<std::string> peer_identity_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  bool read_wait_pending_ = false;
  Phase phase_ = Phase::Reading;
  std::list<HttpServerShared::ConnPtr>::iterator position_;
  Clock::time_point deadline_;
  // The request deadline the worker's reads keep to (fixed before it runs).
  Clock::time_point read_deadline_;
  std::optional<std::uint32_t> client_;
  std::size_t held_ = 0;
  // A worker holds this connection's request (I/O thread only).
  bool worker_busy_ = false;
  // Who may use the socket while Working: nobody, the worker reading the
  // body, or (for good) the I/O thread that answered at the deadline.
  enum SocketUse : int { kFree, kWorkerReads, kTakenBack };
  std::atomic<int> socket_use_{kFree};
  // The body read ahead, handed to the worker.
  std::string body_ahead_;
  Clock::time_point started_ = Clock::now();  // when the request's head was complete
  std::string buf_;                           // received, not yet passed on
  std::string head_;                          // passed on, not yet taken by the parser
  HeadFilter filter_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  bool head_done_ = false;
  std::size_t body_needed_ = 0;
  HttpRequest request_;
  std::string out_;
  std::string log_after_;  // the response's log line
  std::size_t drained_ = 0;
  Clock::time_point answer_deadline_{};
};

}  // namespace quorvanta
