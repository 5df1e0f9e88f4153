// A small event-driven HTTP/1.0 server: one request per connection. One
// I/O thread reads requests and writes answers for every connection, so an
// idle, slow or half-sent connection costs a socket and a small buffer,
// never a thread; each complete request runs on a bounded pool of worker
// threads. The whole request must arrive within the request deadline, be
// handled within the handling deadline and leave within the answer
// deadline. Memory, workers and connections are bounded (see the options):
// beyond a bound the server sheds load with 503 or closes connections, and
// it writes at most one notice a second about it, counting the rest.
//
//   HttpServer server(handler, {.host = "127.0.0.1", .port = 0});
//   std::thread t([&] { server.serve(); });
//   ... server.port() ...
//   server.stop(); t.join();
//
// Thread-safety: stop() and the read-only accessors may be called from any
// thread while serve() runs; the handler is called from every worker
// thread at once and must be safe for that.
//
// The server is made of four units: the listener (http_listener.h), the
// connection and its phases (http_connection.h), the wire format
// (http_wire.h: requests, responses, the reason and date tables) and the
// log (http_log.h). This header is the one to include.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvanta/service/http_log.h"
#include "quorvanta/service/http_wire.h"
#include "quorvanta/service/metrics.h"

namespace quorvanta {

class HttpListener;

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  // 0: an ephemeral port (see HttpServer::port()).
  std::uint16_t port = 0;
  // The whole request (line, headers and body) must arrive within this.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
  // A complete request must be answered within this of its arrival: the
  // wait for a worker and the handler together. The handler finds the
  // deadline in HttpRequest::deadline (and should end its own waits by
  // then); when it passes first, the server answers 503 {"error": "server
  // busy"} itself and drops the handler's late answer.
  std::chrono::milliseconds handle_timeout = std::chrono::seconds(10);
  // The whole answer must be sent within this (one deadline, not one per
  // send); a reader too slow for it is disconnected with a reset. The
  // answer is written in pieces into a kernel send buffer of
  // `send_buffer_bytes`, so it leaves the process only as fast as the
  // client reads it, and the reset at the deadline drops what is left.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // SO_SNDBUF of every connection; 0: the system's (which may grow to
  // megabytes per connection).
  int send_buffer_bytes = 65536;
  // SO_RCVBUF of every connection (set on the listening socket); 0: the
  // system's. A small one keeps what a client sends ahead of the server's
  // reads in the kernel small as well.
  int receive_buffer_bytes = 65536;
  // Open connections at most (lowered to what the descriptor limit allows).
  // A new connection beyond it closes the oldest one that has not completed
  // its request.
  std::size_t max_connections = 8192;
  // Open connections one peer address may hold; a further one is closed at
  // once, so one client never takes the slots of others. 0: no limit.
  std::size_t max_connections_per_client = 256;
  // Request bytes all connections together may hold in memory (heads, the
  // bodies read ahead, complete requests until answered). A read that would
  // pass it first answers the oldest connections still reading their
  // request 503 {"error": "server busy"} and closes them; when none is left
  // to free room, the reading connection gets that answer itself. Memory is
  // never taken beyond it to find out.
  std::size_t max_request_buffer_bytes = std::size_t{64} << 20;
  // The same for one connection.
  std::size_t max_connection_buffer_bytes = std::size_t{4} << 20;
  int backlog = 4096;
  // Threads that run complete requests (the handler); 0: twice the number
  // of processors, at least 4 (enough to overlap the handlers' waits for
  // disk and locks, few enough that the I/O thread keeps its share of the
  // processors under load).
  std::size_t worker_threads = 0;
  // Complete requests waiting for a worker at most; a further one is
  // answered 503 {"error": "server busy"} with Retry-After. 0: four per
  // worker thread.
  std::size_t max_queued_requests = 0;
  // Requests run on a lane of their own (`priority_threads` threads with
  // the same queue bound), never behind the work queue: cheap ones such as
  // health probes, which must stay answered while slow work fills the
  // workers. Empty: none.
  std::function<bool(const HttpRequest&)> priority;
  std::size_t priority_threads = 1;
  // How many body bytes to read before the handler runs (so a slow body
  // holds no worker); nullopt or an empty function: none. Bytes beyond
  // what was read ahead are read by HttpRequest::read_body on the worker.
  // A client that sent "Expect: 100-continue" is told to go on before the
  // body is read ahead.
  std::function<std::optional<std::size_t>(const HttpRequest&)> body_length;
  // The head (request line and headers, Content-Length lines included).
  std::size_t max_header_bytes = 65536;
  // The Server header.
  std::string server_name = "QuorvantaHTTP";
  // Methods handed to the handler; every other method gets 501.
  std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  // The body of the server's own error responses (400, 501, 503) as JSON
  // when true ({"error": ...}), plain text otherwise.
  bool json_errors = true;
  // Where the server keeps its connection counts for the owner's metrics
  // (open connections, connections shed at the limits); null: none.
  std::shared_ptr<ConnectionCounters> connections = nullptr;
  // Serve HTTPS only, over this context (tls_context.h); null: plain HTTP.
  // The TLS handshake must finish within the request deadline, like the
  // request itself; a client that speaks anything but TLS is closed
  // without an answer.
  std::shared_ptr<boost::asio::ssl::context> tls = nullptr;
  // Every answer's log line names its caller (HttpResponse::caller, else
  // the request's peer_identity, else none).
  bool log_callers = false;
};

class HttpServer {
 public:
  // Resolves the host (IPv4), binds with address reuse and listens.
  // std::runtime_error when that fails.
  HttpServer(HttpHandler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound port (the ephemeral one when 0 was asked for).
  std::uint16_t port() const;
  const std::string& host() const;

  // Accepts and serves connections on the calling thread until stop(),
  // then returns once the requests being handled have been answered.
  void serve();
  // Ends serve(): closes the listening socket and the connections whose
  // request is not complete; answers being written get at most a second.
  // Safe from any thread.
  void stop();
  // Waits until no connection is open (or the time-out passes); true when
  // idle.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  std::size_t active_connections() const;
  // Request bytes held now, and the most held at any moment so far.
  std::size_t buffered_request_bytes() const;
  std::size_t peak_buffered_request_bytes() const;

 private:
  std::unique_ptr<HttpListener> listener_;
};

// Raises the soft limit of open descriptors to the hard limit; returns the
// limit now in force.
std::size_t raise_descriptor_limit();

}  // namespace quorvanta
