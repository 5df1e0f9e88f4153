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
// through HttpRequest::read_body, within the request deadline; the I/O
// thread then neither reads, writes, waits on nor closes it (the deadline
// is ignored, shedding and stop() pass it by). Only the I/O thread moves a
// connection out of Working, when the worker's answer reaches it through
// the io_context; from then on the worker touches the connection no more.
//
// Thread-safety: as stated above; the counters in HttpServerShared under
// its mutex.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Clock = HttpServerShared::Clock;
  enum class Phase { Reading, Working, Writing, Draining, Closed };

  HttpConnection(HttpServerShared& shared, boost::asio::ip::tcp::socket socket);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The rest runs on the I/O thread.

  // Joins the server's list of connections and starts reading the request
  // within the request deadline.
  void start();
  Phase phase() const { return phase_; }
  // Closes the socket (with a reset when `reset`) and leaves the list.
  void close(bool reset = false);
  // The server stops: a request not yet complete is dropped, an answer
  // being written gets at most a second more, a request being handled
  // finishes.
  void end_of_serving();

 private:
  void arm(Clock::time_point deadline);
  void on_deadline();
  void wait_readable();
  void on_readable();
  // Advances the request with what was received: the head through the
  // parser, then the body the handler will read; dispatches once complete.
  void progress();
  void make_request();
  void refuse(const boost::system::error_code& ec);
  void dispatch();
  // Writes the whole answer within the answer deadline, logs it, then
  // half-closes and briefly drains what the client still sends, so the
  // answer is not lost to a reset when the body was not read.
  void respond(std::string bytes, std::string line);
  // The log line of the answer to request_ with `status`.
  std::string answer_log_line(int status) const;
  // Runs on the worker: `n` body bytes, the ones read ahead first.
  std::string read_body(std::size_t n);

  HttpServerShared& s;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  Phase phase_ = Phase::Reading;
  std::list<HttpServerShared::ConnPtr>::iterator position_;
  Clock::time_point deadline_;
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
};

}  // namespace quorvanta
